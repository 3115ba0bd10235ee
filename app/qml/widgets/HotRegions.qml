pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Layouts
import Velmora.Core

// Popular regions as a row of chips. International mode: the first 8
// countries of the catalogue with an "all" link to the location tab; china
// mode: automatic and the Psiphon countries.
ColumnLayout {
    id: root
    objectName: "hotRegions"
    property LocationPicker picker
    property bool china: false
    readonly property RegionListModel regions: picker ? (china ? picker.psiphonRegions : picker.hotRegions) : null
    visible: regions ? regions.count > 0 : false
    spacing: 10

    RowLayout {
        Layout.fillWidth: true
        Layout.leftMargin: 16
        Layout.rightMargin: 16
        SectionTitle { text: qsTr("hot_regions"); Layout.fillWidth: true }
        Tappable {
            id: viewAll
            objectName: "viewAll"
            visible: !root.china
            // On the title's line (the title keeps a gap below it).
            Layout.alignment: Qt.AlignTop
            Layout.topMargin: 1
            implicitWidth: viewAllText.implicitWidth
            implicitHeight: viewAllText.implicitHeight
            text: viewAllText.text
            Accessible.role: Accessible.Link
            ringPad: 2
            ringRadius: 4
            reach: 8
            onClicked: root.picker.showLocations()
            Text {
                id: viewAllText
                text: qsTr("view_all") + " >"
                font.pixelSize: 13
                font.weight: Font.DemiBold
                color: Theme.accent
            }
        }
    }

    ListView {
        id: chips
        objectName: "regionChips"
        Layout.fillWidth: true
        Layout.preferredHeight: 48
        orientation: ListView.Horizontal
        spacing: 10
        leftMargin: 16
        rightMargin: 16
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        model: root.regions
        // Chips take Tab focus themselves.
        keyNavigationEnabled: false
        activeFocusOnTab: false
        delegate: Tappable {
            id: chip
            required property string code
            required property string name
            required property int count
            required property bool selected
            required property server server
            required property int index
            objectName: "regionChip" + index
            readonly property bool auto: root.china && code === ""
            width: chipRow.implicitWidth + 24
            height: 44
            y: 2
            text: name + (root.china ? "" : " " + count)
            Accessible.checkable: true
            Accessible.checked: selected
            ringPad: 2
            ringRadius: 24
            onActiveFocusChanged: if (activeFocus) chips.positionViewAtIndex(index, ListView.Contain)
            onClicked: {
                if (root.china) root.picker.selectPsiphonRegion(code, false)
                else root.picker.selectServer(server)
            }
            Rectangle {
                anchors.fill: parent
                radius: 22
                color: chip.selected ? Theme.tint(Theme.brandGold) : Theme.secondary
                border.width: chip.selected ? 1.5 : 1
                border.color: chip.selected ? Theme.brandGold : Theme.tertiary
            }
            Row {
                id: chipRow
                anchors.centerIn: parent
                spacing: 8
                FlagCircle {
                    visible: !chip.auto
                    code: chip.code
                    size: 30
                    anchors.verticalCenter: parent.verticalCenter
                }
                IconChip {
                    visible: chip.auto
                    icon: "public"
                    size: 30
                    circle: true
                    iconColor: Theme.accent
                    anchors.verticalCenter: parent.verticalCenter
                }
                Text {
                    text: chip.name
                    font.pixelSize: 14
                    font.weight: chip.selected ? Font.Bold : Font.Medium
                    color: chip.selected ? Theme.accent : Theme.textPrimary
                    anchors.verticalCenter: parent.verticalCenter
                }
                Rectangle {
                    visible: !root.china
                    width: countText.implicitWidth + 12
                    height: 20
                    radius: 10
                    color: Theme.tint(Theme.textSecondary)
                    anchors.verticalCenter: parent.verticalCenter
                    Text {
                        id: countText
                        anchors.centerIn: parent
                        text: chip.count
                        font.pixelSize: 11
                        font.bold: true
                        color: Theme.textSecondary
                    }
                }
            }
        }
    }
}
