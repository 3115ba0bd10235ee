import QtQuick
import QtQuick.Layouts
import Velmora.Core

// China mode's list: automatic selection and the Psiphon exit countries;
// the chosen one has a gold border and tick.
RefreshList {
    id: root
    objectName: "psiphonList"
    // Only the automatic tile means no countries.
    readonly property RegionListModel regions: picker ? picker.psiphonRegions : null
    model: regions && regions.count > 1 ? regions : null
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
        required property string code
        required property string name
        required property bool selected
        required property int index
        objectName: "psiphonTile" + index
        x: 16
        width: root.width - 32
        height: 62
        text: name
        Accessible.checkable: true
        Accessible.checked: selected
        ringPad: 2
        ringRadius: 18
        onClicked: root.picker.selectPsiphonRegion(code, true)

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
            FlagCircle { visible: tile.code !== ""; code: tile.code; size: 40 }
            IconChip { visible: tile.code === ""; icon: "public"; size: 40; circle: true; iconColor: Theme.accent }
            Text {
                Layout.fillWidth: true
                text: tile.name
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
