import QtQuick
import QtQuick.Layouts
import Velmora.Core

// China mode's list: automatic selection and the Psiphon exit countries;
// the chosen one has a gold border and tick.
RefreshList {
    id: root
    objectName: "psiphonList"
    // Only the automatic tile means no countries.
    readonly property var regions: picker ? picker.psiphonRegions : []
    model: regions.length > 1 ? regions : []
    spacing: 10
    title: Item {
        width: root.width
        height: 44
        SectionTitle {
            objectName: "psiphonTitle"
            x: 16
            anchors.verticalCenter: parent.verticalCenter
            text: qsTr("select_location")
        }
    }
    delegate: Tappable {
        id: tile
        required property var modelData
        required property int index
        objectName: "psiphonTile" + index
        readonly property bool selected: !!modelData.selected
        x: 16
        width: root.width - 32
        height: 62
        text: modelData.name
        Accessible.checkable: true
        Accessible.checked: selected
        ringPad: 2
        ringRadius: 18
        onClicked: root.picker.selectPsiphonRegion(modelData.code, true)

        Rectangle {
            anchors.fill: parent
            radius: 16
            color: tile.selected ? Theme.tint(Theme.brandGold) : Theme.secondary
            border.width: tile.selected ? 1.5 : 1
            border.color: tile.selected ? Theme.brandGold : Theme.tertiary
        }
        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: 14
            anchors.rightMargin: 14
            spacing: 12
            FlagCircle { visible: tile.modelData.code !== ""; code: tile.modelData.code; size: 40 }
            IconChip { visible: tile.modelData.code === ""; icon: "public"; size: 40; circle: true; iconColor: Theme.accent }
            Text {
                Layout.fillWidth: true
                text: tile.modelData.name
                elide: Text.ElideRight
                font.pixelSize: 15
                font.weight: tile.selected ? Font.Bold : Font.Medium
                color: tile.selected ? Theme.accent : Theme.textPrimary
            }
            Rectangle {
                visible: tile.selected
                width: 22; height: 22; radius: 11
                color: Theme.brandGold
                AppIcon { anchors.centerIn: parent; name: "check"; size: 16; color: "white" }
            }
        }
    }
}
