import QtQuick
import QtQuick.Layouts
import Velmora.Core

// One row of the connection report: an icon chip, a small grey title and the
// value. Screen readers read it as "title: value".
FlatCard {
    id: root
    property string icon
    property string title
    property string value
    padding: 14
    implicitWidth: 320
    implicitHeight: row.implicitHeight + 2 * padding

    activeFocusOnTab: true
    Accessible.role: Accessible.StaticText
    Accessible.name: title + ": " + value
    Accessible.focusable: true

    RowLayout {
        id: row
        width: parent.width
        spacing: 14
        IconChip {
            icon: root.icon
            iconColor: Theme.accent
            size: 44
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 4
            Text {
                Layout.fillWidth: true
                text: root.title
                color: Theme.textSecondary
                font.pixelSize: 12
                elide: Text.ElideRight
            }
            Text {
                objectName: "cardValue"
                Layout.fillWidth: true
                text: root.value
                color: Theme.textPrimary
                font.pixelSize: 16
                font.weight: Font.DemiBold
                wrapMode: Text.Wrap
            }
        }
    }
    Rectangle {
        anchors.fill: parent
        anchors.margins: -root.padding
        radius: root.radius
        color: "transparent"
        border.width: 2
        border.color: Theme.brandGold
        visible: root.activeFocus
    }
}
