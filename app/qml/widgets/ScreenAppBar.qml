import QtQuick
import Velmora.Core

// A flat bar with the back arrow and an 18-point bold title.
Item {
    id: root
    property string title
    implicitHeight: 56
    implicitWidth: 360

    BackButton {
        id: back
        x: 12
        anchors.verticalCenter: parent.verticalCenter
        visible: Nav.canPop
    }
    Text {
        objectName: "appBarTitle"
        anchors.left: back.right
        anchors.leftMargin: 12
        anchors.right: parent.right
        anchors.rightMargin: 16
        anchors.verticalCenter: parent.verticalCenter
        text: root.title
        elide: Text.ElideRight
        color: Theme.textPrimary
        font.pixelSize: 18
        font.bold: true
        Accessible.role: Accessible.Heading
        Accessible.name: text
    }
}
