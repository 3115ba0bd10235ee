import QtQuick
import QtQuick.Layouts
import Velmora.Core

// One entry of a menu card: a coloured icon chip, a title, an optional
// subtitle and a chevron; the whole row reacts. `divider` draws the hairline
// above it, starting after the icon.
Item {
    id: root
    property string icon
    property color tint: Theme.accent
    property string title
    property string subtitle
    property bool divider: false
    property color titleColor: Theme.textPrimary
    property bool chevron: true
    signal tapped()

    implicitWidth: 320
    implicitHeight: 64

    activeFocusOnTab: true
    Accessible.role: Accessible.Button
    Accessible.name: title
    Accessible.description: subtitle
    Accessible.onPressAction: root.tapped()
    Keys.onReturnPressed: root.tapped()
    Keys.onEnterPressed: root.tapped()
    Keys.onSpacePressed: root.tapped()

    Rectangle {
        anchors.fill: parent
        radius: 12
        color: mouse.pressed ? Theme.tint(Theme.textPrimary, 0.08)
             : (root.activeFocus || mouse.containsMouse) ? Theme.tint(Theme.textPrimary, 0.04) : "transparent"
        border.width: root.activeFocus ? 2 : 0
        border.color: Theme.brandGold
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
        IconChip { icon: root.icon; iconColor: root.tint; size: 38 }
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
    MouseArea {
        id: mouse
        anchors.fill: parent
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        onClicked: root.tapped()
    }
}
