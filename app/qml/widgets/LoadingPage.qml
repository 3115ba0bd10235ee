import QtQuick
import Velmora.Core

// The loading page: a large turning arc above "loading_vpns".
Item {
    Column {
        anchors.centerIn: parent
        spacing: 22
        Spinner {
            anchors.horizontalCenter: parent.horizontalCenter
            width: 64; height: 64
            stroke: 5
        }
        Text {
            anchors.horizontalCenter: parent.horizontalCenter
            text: qsTr("loading_vpns")
            font.pixelSize: 16
            font.weight: Font.DemiBold
            color: Theme.textSecondary
        }
    }
}
