pragma ComponentBehavior: Bound
import QtQuick
import Velmora.Core

// A flat bar with the back arrow (while there is a screen to go back to), an
// 18-point bold title and, at the right, the actions given as children. The
// arrow makes the same back request as Esc, so a screen's handleBack() runs
// first.
Item {
    id: root
    property string title
    // Tab pages have no back arrow.
    property bool showBack: Nav.canPop
    default property alias actions: actionRow.data
    implicitHeight: 56
    implicitWidth: 360

    function requestBack() {
        const w = root.Window.window
        if (w && typeof w.back === "function") w.back()
        else Nav.pop()
    }

    IconAction {
        id: back
        objectName: "backButton"
        x: 12
        anchors.verticalCenter: parent.verticalCenter
        visible: root.showBack
        iconName: "arrow_back"
        text: qsTr("back")
        onClicked: root.requestBack()
    }
    Text {
        objectName: "appBarTitle"
        anchors.left: back.visible ? back.right : parent.left
        anchors.leftMargin: back.visible ? 12 : 20
        anchors.right: actionRow.left
        anchors.rightMargin: 8
        anchors.verticalCenter: parent.verticalCenter
        text: root.title
        elide: Text.ElideRight
        color: Theme.textPrimary
        font.pixelSize: 18
        font.bold: true
        Accessible.role: Accessible.Heading
        Accessible.name: text
    }
    Row {
        id: actionRow
        anchors.right: parent.right
        anchors.rightMargin: 12
        anchors.verticalCenter: parent.verticalCenter
        spacing: 4
    }
}
