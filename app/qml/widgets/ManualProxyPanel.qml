import QtQuick
import QtQuick.Layouts
import Velmora.Core

// The connection panel's part for a system proxy the app could not set: the
// tunnel's local proxy (SOCKS5 and HTTP on one address), a copy button and
// what the user has to do with it.
ColumnLayout {
    id: root
    objectName: "manualProxyPanel"
    property string address
    signal copyRequested()

    visible: address.length > 0
    spacing: 0

    Rectangle { Layout.fillWidth: true; Layout.leftMargin: 16; Layout.rightMargin: 16; height: 1; color: Theme.hairline }
    ColumnLayout {
        Layout.fillWidth: true
        Layout.margins: 16
        spacing: 10
        RowLayout {
            Layout.fillWidth: true
            spacing: 12
            IconChip { icon: "lan"; iconColor: Theme.warning; size: 34; circle: true }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 1
                Accessible.role: Accessible.StaticText
                Accessible.name: qsTr("local_proxy") + " " + root.address + ", " + qsTr("proxy_kinds")
                Text { text: qsTr("local_proxy"); font.pixelSize: 12; color: Theme.textSecondary; Layout.fillWidth: true; elide: Text.ElideRight }
                Text {
                    objectName: "manualProxyAddress"
                    text: root.address
                    font.pixelSize: 16
                    font.bold: true
                    color: Theme.textPrimary
                    Layout.fillWidth: true
                    elide: Text.ElideRight
                }
                Text { text: qsTr("proxy_kinds"); font.pixelSize: 12; color: Theme.textSecondary; Layout.fillWidth: true; elide: Text.ElideRight }
            }
            TextAction {
                objectName: "copyProxyButton"
                text: qsTr("copy")
                onClicked: root.copyRequested()
            }
        }
        Text {
            objectName: "manualProxyHint"
            Layout.fillWidth: true
            text: qsTr("proxy_manual_hint")
            wrapMode: Text.Wrap
            font.pixelSize: 12
            color: Theme.textPrimary
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
    }
}
