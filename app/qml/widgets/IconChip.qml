import QtQuick
import Velmora.Core

// A tinted square (or circle) with an icon at half its size.
Rectangle {
    id: root
    property string icon
    property color iconColor: Theme.accent
    property real size: 40
    property bool circle: false
    width: size
    height: size
    radius: circle ? size / 2 : size * 0.3
    color: Theme.tint(iconColor)
    AppIcon {
        anchors.centerIn: parent
        name: root.icon
        size: root.size * 0.5
        color: root.iconColor
    }
}
