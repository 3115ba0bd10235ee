pragma ComponentBehavior: Bound
import QtQuick
import Velmora.Core

// One line: a leading text in the secondary colour and a bold link in the
// accent colour; only the link reacts.
Tappable {
    id: root
    property string lead
    property string link

    implicitWidth: line.implicitWidth
    implicitHeight: line.implicitHeight
    text: link
    focusRing: false
    Accessible.role: Accessible.Link
    Accessible.description: lead
    // The link and a margin of 6 around it, not the leading text (the line
    // sits at the item's origin, so the link's place is the face's).
    face: linkText
    reach: 6

    Row {
        id: line
        spacing: 0
        Text {
            anchors.verticalCenter: parent.verticalCenter
            visible: root.lead.length > 0
            text: root.lead
            color: Theme.textSecondary
            font.pixelSize: 14
        }
        Text {
            id: linkText
            objectName: "linkText"
            anchors.verticalCenter: parent.verticalCenter
            text: root.link
            color: Theme.accent
            font.pixelSize: 14
            font.bold: true
            font.underline: root.activeFocus
        }
    }
}
