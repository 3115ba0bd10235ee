import QtQuick
import Velmora.Core

// The round back arrow of the account screens' bars: closes the top screen.
Rectangle {
    id: root
    objectName: "backButton"
    signal clicked()
    width: 40
    height: 40
    radius: 20
    color: mouse.pressed ? Theme.tint(Theme.textPrimary, 0.12) : Theme.secondary
    border.width: activeFocus ? 2 : 1
    border.color: activeFocus ? Theme.brandGold : Theme.tertiary
    onClicked: Nav.pop()

    activeFocusOnTab: true
    Accessible.role: Accessible.Button
    Accessible.name: qsTr("back")
    Accessible.onPressAction: root.clicked()
    Keys.onReturnPressed: root.clicked()
    Keys.onEnterPressed: root.clicked()
    Keys.onSpacePressed: root.clicked()

    AppIcon { anchors.centerIn: parent; name: "arrow_back"; size: 20; color: Theme.textPrimary }
    MouseArea {
        id: mouse
        anchors.fill: parent
        cursorShape: Qt.PointingHandCursor
        onClicked: root.clicked()
    }
}
