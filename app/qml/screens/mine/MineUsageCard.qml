pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Layouts
import Velmora
import Velmora.Core

// The usage totals: time connected, data used and the last server (its flag
// once there is one), side by side with hairlines between them.
FlatCard {
    id: root
    required property MineController mine
    padding: 14

    component Total: Item {
        id: cell
        property string icon
        property string label
        property string name
        property string value
        property string flag
        property bool divided: true
        Layout.fillWidth: true
        Layout.preferredWidth: 1
        implicitHeight: cellColumn.implicitHeight + 8
        Accessible.role: Accessible.StaticText
        Accessible.name: qsTr(label) + ": " + value
        Rectangle {
            visible: cell.divided
            width: 1
            height: parent.height - 12
            anchors.verticalCenter: parent.verticalCenter
            color: Theme.hairline
        }
        ColumnLayout {
            id: cellColumn
            anchors.centerIn: parent
            width: parent.width - 12
            spacing: 4
            Item {
                Layout.alignment: Qt.AlignHCenter
                Layout.preferredWidth: 22
                Layout.preferredHeight: 22
                AppIcon { visible: cell.flag.length === 0; anchors.centerIn: parent; name: cell.icon; size: 22; color: Theme.accent }
                FlagCircle {
                    objectName: "serverFlag"
                    visible: cell.flag.length > 0
                    code: cell.flag
                    size: 22
                }
            }
            Text {
                objectName: cell.name
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                text: cell.value
                elide: Text.ElideRight
                color: Theme.textPrimary
                font.pixelSize: 16
                font.bold: true
            }
            Text {
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                text: qsTr(cell.label)
                elide: Text.ElideRight
                color: Theme.textSecondary
                font.pixelSize: 12
            }
        }
    }

    RowLayout {
        width: parent.width
        spacing: 0
        Total {
            icon: "schedule"; label: "stat_time"; name: "statTime"
            divided: false
            value: root.mine.connectedTime
        }
        Total {
            icon: "data_usage"; label: "stat_data"; name: "statData"
            value: root.mine.dataUsed
        }
        Total {
            icon: "dns"; label: "stat_server"; name: "statServer"
            value: root.mine.serverCode.length > 0 ? root.mine.serverCode : "--"
            flag: root.mine.serverCode
        }
    }
}
