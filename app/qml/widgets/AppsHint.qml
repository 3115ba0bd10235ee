import QtQuick
import QtQuick.Layouts
import Velmora.Core

// The gold-tinted note above the recommended apps.
Rectangle {
    id: root
    radius: 14
    color: Theme.tint(Theme.brandGold, Theme.darkMode ? 0.16 : 0.12)
    border.width: 1
    border.color: Theme.withAlpha(Theme.brandGold, 0.35)
    implicitHeight: row.implicitHeight + 24
    Accessible.role: Accessible.StaticText
    Accessible.name: label.text

    RowLayout {
        id: row
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        anchors.leftMargin: 14
        anchors.rightMargin: 14
        spacing: 10
        AppIcon {
            name: "verified_user"
            size: 20
            color: Theme.brandGold
        }
        Text {
            id: label
            Layout.fillWidth: true
            text: qsTr("recommended_apps_hint")
            wrapMode: Text.Wrap
            color: Theme.textPrimary
            font.pixelSize: 13
            font.weight: Font.Medium
        }
    }
}
