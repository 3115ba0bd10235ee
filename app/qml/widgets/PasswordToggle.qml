import QtQuick
import Velmora.Core

// The eye at the end of a password field: a closed eye while `obscured`.
Item {
    id: root
    property bool obscured: true
    signal toggled()
    width: 36
    height: 36

    activeFocusOnTab: true
    Accessible.role: Accessible.Button
    Accessible.name: obscured ? qsTr("show_password") : qsTr("hide_password")
    Accessible.onPressAction: root.toggled()
    Keys.onReturnPressed: root.toggled()
    Keys.onEnterPressed: root.toggled()
    Keys.onSpacePressed: root.toggled()

    Rectangle {
        anchors.fill: parent
        radius: width / 2
        color: mouse.containsMouse ? Theme.tint(Theme.textSecondary, 0.1) : "transparent"
        border.width: root.activeFocus ? 2 : 0
        border.color: Theme.brandGold
    }
    AppIcon {
        objectName: "eyeIcon"
        anchors.centerIn: parent
        name: root.obscured ? "visibility_off" : "visibility"
        size: 20
        color: Theme.textSecondary
    }
    MouseArea {
        id: mouse
        anchors.fill: parent
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        onClicked: root.toggled()
    }
}
