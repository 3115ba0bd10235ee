import QtQuick
import Velmora.Core

// A country's flag clipped to a circle with a thin round border; a generic
// globe when the flag set has no picture for the code.
Item {
    id: root
    property string code
    property real size: 32
    width: size
    height: size

    FlagImage {
        id: flag
        anchors.fill: parent
        code: root.code
        visible: available
    }
    Rectangle {
        anchors.fill: parent
        visible: !flag.available
        radius: width / 2
        color: Theme.tint(Theme.textSecondary)
        AppIcon { anchors.centerIn: parent; name: "public"; size: root.size * 0.6; color: Theme.textSecondary }
    }
    Rectangle {
        anchors.fill: parent
        radius: width / 2
        color: "transparent"
        border.width: 1
        border.color: Theme.withAlpha(Theme.textPrimary, 0.12)
    }
}
