pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Layouts
import Velmora.Core

// One entry of a menu card: a coloured icon chip, a title, an optional
// subtitle and a chevron; the whole row reacts. `divider` draws the hairline
// above it, starting after the icon.
Tappable {
    id: root
    property string iconName
    property color tint: Theme.accent
    property string title
    property string subtitle
    property bool divider: false
    property color titleColor: Theme.textPrimary
    property bool chevron: true
    implicitWidth: 320
    implicitHeight: 64

    text: title
    Accessible.description: subtitle

    Rectangle {
        anchors.fill: parent
        radius: 12
        color: root.pressed ? Theme.tint(Theme.textPrimary, 0.08)
             : (root.activeFocus || root.hovered) ? Theme.tint(Theme.textPrimary, 0.04) : "transparent"
    }
    Rectangle {
        visible: root.divider
        x: 14 + 38 + 14
        width: parent.width - x
        height: 1
        color: Theme.hairline
    }
    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: 14
        anchors.rightMargin: 14
        spacing: 14
        IconChip { icon: root.iconName; iconColor: root.tint; size: 38 }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            Text {
                Layout.fillWidth: true
                text: root.title
                elide: Text.ElideRight
                color: root.titleColor
                font.pixelSize: 15
                font.weight: Font.DemiBold
            }
            Text {
                objectName: "tileSubtitle"
                Layout.fillWidth: true
                visible: root.subtitle.length > 0
                text: root.subtitle
                elide: Text.ElideRight
                color: Theme.textSecondary
                font.pixelSize: 12
            }
        }
        AppIcon { visible: root.chevron; name: "chevron_right"; size: 22; color: Theme.textSecondary }
    }
}
