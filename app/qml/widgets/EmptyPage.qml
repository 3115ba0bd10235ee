import QtQuick
import Velmora.Core

// Nothing to list: a large server icon above "vpn_not_found".
Item {
    Column {
        anchors.centerIn: parent
        spacing: 14
        AppIcon {
            anchors.horizontalCenter: parent.horizontalCenter
            name: "dns"
            size: 84
            color: Theme.withAlpha(Theme.textSecondary, 0.6)
        }
        Text {
            anchors.horizontalCenter: parent.horizontalCenter
            text: qsTr("vpn_not_found")
            font.pixelSize: 16
            font.weight: Font.DemiBold
            color: Theme.textSecondary
        }
    }
}
