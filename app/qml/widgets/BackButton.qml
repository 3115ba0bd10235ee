pragma ComponentBehavior: Bound
import QtQuick
import Velmora.Core

// The round back arrow of the account screens' bars: closes the top screen.
Tappable {
    id: root
    objectName: "backButton"
    width: 40
    height: 40
    text: qsTr("back")
    ringRadius: 20
    onClicked: Nav.pop()

    Rectangle {
        anchors.fill: parent
        radius: 20
        color: root.pressed ? Theme.tint(Theme.textPrimary, 0.12) : Theme.secondary
        border.width: 1
        border.color: Theme.tertiary
    }
    AppIcon { anchors.centerIn: parent; name: "arrow_back"; size: 20; color: Theme.textPrimary }
}
