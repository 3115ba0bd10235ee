import QtQuick
import QtQuick.Controls
import Velmora.Core

// A round icon button of an app bar, with its label as tooltip and as the
// name screen readers announce.
Rectangle {
    id: root
    property string icon
    property string label
    property color iconColor: Theme.textPrimary
    signal clicked()

    width: 40
    height: 40
    radius: 20
    color: mouse.pressed ? Theme.tint(Theme.textPrimary, 0.12) : (mouse.containsMouse ? Theme.tint(Theme.textPrimary, 0.06) : "transparent")
    border.width: activeFocus ? 2 : 0
    border.color: Theme.brandGold

    activeFocusOnTab: true
    Accessible.role: Accessible.Button
    Accessible.name: label
    Accessible.focusable: true
    Accessible.onPressAction: root.clicked()
    Keys.onReturnPressed: root.clicked()
    Keys.onEnterPressed: root.clicked()
    Keys.onSpacePressed: root.clicked()

    AppIcon { anchors.centerIn: parent; name: root.icon; size: 22; color: root.iconColor }
    MouseArea {
        id: mouse
        anchors.fill: parent
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        onClicked: root.clicked()
    }
    ToolTip.visible: root.label.length > 0 && (mouse.containsMouse || root.activeFocus)
    ToolTip.delay: 500
    ToolTip.text: root.label
}
