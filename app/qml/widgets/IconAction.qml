pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import Velmora.Core

// A round icon button of an app bar, with its label as tooltip and as the
// name screen readers announce.
Tappable {
    id: root
    property string iconName
    property color iconColor: Theme.textPrimary

    width: 40
    height: 40
    ringRadius: 20

    Rectangle {
        anchors.fill: parent
        radius: 20
        color: root.pressed ? Theme.tint(Theme.textPrimary, 0.12) : (root.hovered ? Theme.tint(Theme.textPrimary, 0.06) : "transparent")
    }
    AppIcon { anchors.centerIn: parent; name: root.iconName; size: 22; color: root.iconColor }
    ToolTip.visible: root.text.length > 0 && (root.hovered || root.activeFocus)
    ToolTip.delay: 500
    ToolTip.text: root.text
}
