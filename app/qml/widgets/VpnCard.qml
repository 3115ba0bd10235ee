pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Layouts
import Velmora.Core

// One server: flag, its "country_names" and a round selection mark. Compact
// cards are plain rows (location screen); full cards are bordered cards,
// tinted gold when selected (home screen). A press chooses the server.
Tappable {
    id: root
    property server server
    property bool selected: false
    property bool compact: false

    implicitHeight: compact ? 52 : 64
    text: server.countryNames
    Accessible.checkable: true
    Accessible.checked: root.selected
    ringPad: 2

    Rectangle {
        anchors.fill: parent
        radius: root.compact ? 0 : 16
        color: root.compact ? (root.hovered ? Theme.withAlpha(Theme.textPrimary, 0.04) : "transparent")
                            : (root.selected ? Theme.tint(Theme.brandGold) : Theme.secondary)
        border.width: root.compact ? 0 : (root.selected ? 1.5 : 1)
        border.color: root.selected ? Theme.brandGold : Theme.tertiary
    }

    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: root.compact ? 16 : 14
        anchors.rightMargin: root.compact ? 16 : 14
        spacing: 12
        FlagCircle { code: root.server.countryCode; size: root.compact ? 28 : 34 }
        Text {
            Layout.fillWidth: true
            text: root.server.countryNames
            elide: Text.ElideRight
            maximumLineCount: 1
            font.pixelSize: 15
            font.weight: root.selected ? Font.Bold : Font.Medium
            color: root.selected ? Theme.accent : Theme.textPrimary
        }
        Rectangle {
            width: 22; height: 22; radius: 11
            color: root.selected ? Theme.brandGold : "transparent"
            border.width: root.selected ? 0 : 1.5
            border.color: Theme.tertiary
            AppIcon { anchors.centerIn: parent; visible: root.selected; name: "check"; size: 16; color: "white" }
        }
    }
}
