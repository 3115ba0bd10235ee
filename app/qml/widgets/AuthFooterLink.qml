import QtQuick
import Velmora.Core

// One line: a leading text in the secondary colour and a bold link in the
// accent colour; only the link reacts.
Row {
    id: root
    property string lead
    property string link
    signal activated()
    spacing: 0

    activeFocusOnTab: true
    Accessible.role: Accessible.Link
    Accessible.name: link
    Accessible.description: lead
    Accessible.onPressAction: root.activated()
    Keys.onReturnPressed: root.activated()
    Keys.onEnterPressed: root.activated()
    Keys.onSpacePressed: root.activated()

    Text {
        anchors.verticalCenter: parent.verticalCenter
        visible: root.lead.length > 0
        text: root.lead
        color: Theme.textSecondary
        font.pixelSize: 14
    }
    Text {
        objectName: "linkText"
        anchors.verticalCenter: parent.verticalCenter
        text: root.link
        color: Theme.accent
        font.pixelSize: 14
        font.bold: true
        font.underline: root.activeFocus

        MouseArea {
            anchors.fill: parent
            anchors.margins: -6
            cursorShape: Qt.PointingHandCursor
            onClicked: root.activated()
        }
    }
}
