pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Layouts
import Velmora.Core

// The connection panel's server row: label, flag or icon, title, subtitle
// and, when it can be tapped (international mode), a "change" chip.
Tappable {
    id: root
    objectName: "serverRow"
    property currentServer row
    readonly property bool tappable: row.tappable

    implicitHeight: content.implicitHeight + 32
    interactive: tappable
    text: qsTr("current_server") + ": " + row.title + ", " + row.subtitle
    Accessible.role: tappable ? Accessible.Button : Accessible.StaticText
    ringPad: -4
    ringRadius: 14

    ColumnLayout {
        id: content
        x: 16
        y: 16
        width: parent.width - 32
        spacing: 10
        Text {
            text: qsTr("current_server")
            font.pixelSize: 12
            font.weight: Font.DemiBold
            color: Theme.textSecondary
        }
        RowLayout {
            Layout.fillWidth: true
            spacing: 12
            FlagCircle {
                visible: root.row.flag.length > 0
                code: root.row.flag
                size: 44
            }
            IconChip {
                visible: root.row.flag.length === 0
                icon: root.row.icon || "dns"
                size: 44
                circle: true
                iconColor: Theme.accent
            }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 2
                Text {
                    objectName: "serverTitle"
                    Layout.fillWidth: true
                    text: root.row.title
                    elide: Text.ElideRight
                    font.pixelSize: 16
                    font.bold: true
                    color: Theme.textPrimary
                }
                Text {
                    objectName: "serverSubtitle"
                    Layout.fillWidth: true
                    text: root.row.subtitle
                    elide: Text.ElideRight
                    font.pixelSize: 12
                    color: Theme.textSecondary
                }
            }
            Rectangle {
                visible: root.tappable
                implicitWidth: changeRow.implicitWidth + 20
                implicitHeight: 30
                radius: 15
                color: Theme.tint(Theme.brandGold)
                Row {
                    id: changeRow
                    anchors.centerIn: parent
                    spacing: 2
                    Text {
                        text: qsTr("change_server")
                        font.pixelSize: 13
                        font.bold: true
                        color: Theme.accent
                        anchors.verticalCenter: parent.verticalCenter
                    }
                    AppIcon { name: "chevron_right"; size: 18; color: Theme.accent; anchors.verticalCenter: parent.verticalCenter }
                }
            }
        }
    }
}
