import QtQuick
import Velmora.Core

// A flat text button in the accent colour.
Rectangle {
    id: root
    property string text
    signal clicked()

    implicitWidth: label.implicitWidth + 32
    implicitHeight: 40
    radius: 12
    color: mouse.pressed ? Theme.tint(Theme.accent, 0.18) : (mouse.containsMouse ? Theme.tint(Theme.accent, 0.08) : "transparent")
    border.width: activeFocus ? 2 : 0
    border.color: Theme.brandGold

    activeFocusOnTab: true
    Accessible.role: Accessible.Button
    Accessible.name: text
    Accessible.focusable: true
    Accessible.onPressAction: root.clicked()
    Keys.onReturnPressed: root.clicked()
    Keys.onEnterPressed: root.clicked()
    Keys.onSpacePressed: root.clicked()

    Text {
        id: label
        anchors.centerIn: parent
        text: root.text
        color: Theme.accent
        font.pixelSize: 15
        font.bold: true
    }
    MouseArea {
        id: mouse
        anchors.fill: parent
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        onClicked: root.clicked()
    }
}
