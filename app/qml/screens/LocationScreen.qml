pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Layouts
import Velmora
import Velmora.Core

// Tab 1: the full server list grouped by country (proxy tab), the China
// nodes (China tab, unless the settings hide them), or the Psiphon exit
// countries in china mode. Choosing anything returns to the home tab.
Rectangle {
    id: root
    objectName: "locationScreen"
    color: Theme.background

    readonly property LocationPicker picker: Controllers.locationPicker()
    readonly property bool china: picker ? picker.vpnMode === "china" : false
    readonly property bool hideChina: picker ? picker.hideChina : true
    readonly property bool waiting: picker ? (picker.loading && picker.catalogueEmpty) : true
    property int tab: 0
    // Expanded country groups of the proxy tab; they live as long as the page.
    property var expanded: ({})

    Component.onCompleted: if (picker) picker.loadServers()

    function toggle(code) {
        const e = Object.assign({}, expanded)
        e[code] = !e[code]
        expanded = e
    }

    Rectangle {
        id: appBar
        width: parent.width
        height: 56
        color: Theme.background
        Text {
            anchors.centerIn: parent
            text: qsTr("nav_region")
            font.pixelSize: 18
            font.bold: true
            color: Theme.textPrimary
            Accessible.role: Accessible.Heading
            Accessible.name: text
        }
    }

    FlatSegmented {
        id: tabs
        objectName: "locationTabs"
        visible: !root.china && !root.hideChina
        anchors.top: appBar.bottom
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.leftMargin: 16
        anchors.rightMargin: 16
        height: visible ? 46 : 0
        items: [qsTr("tab_proxy"), qsTr("tab_china")]
        currentIndex: root.tab
        onChanged: (index) => root.tab = index
    }

    Item {
        id: pages
        anchors.top: tabs.bottom
        anchors.topMargin: tabs.visible ? 10 : 0
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        clip: true

        // The two tab pages slide; only one is shown at a time.
        Row {
            x: root.china ? 0 : -root.tab * pages.width
            Behavior on x { NumberAnimation { duration: 250; easing.type: Easing.OutCubic } }
            RefreshList {
                id: proxyList
                objectName: "proxyList"
                width: pages.width
                height: pages.height
                visible: !root.china
                picker: root.picker
                model: root.picker ? root.picker.proxyGroups : null
                waiting: root.waiting
                delegate: countryGroup
            }
            RefreshList {
                id: chinaList
                objectName: "chinaList"
                width: pages.width
                height: pages.height
                visible: !root.china && !root.hideChina
                picker: root.picker
                model: root.picker ? root.picker.chinaServers : null
                waiting: root.waiting
                spacing: 10
                topMargin: 4
                delegate: VpnCard {
                    id: chinaCard
                    required server
                    required selected
                    required property int index
                    objectName: "chinaCard" + index
                    x: 16
                    width: chinaList.width - 32
                    onClicked: root.picker.selectServer(chinaCard.server)
                }
            }
        }

        PsiphonLocations {
            id: psiphonList
            anchors.fill: parent
            visible: root.china
            picker: root.picker
        }
    }

    // The keyboard's pull to refresh (F5, Ctrl+R), on the list in view.
    Shortcut {
        sequences: [StandardKey.Refresh]
        enabled: root.visible
        onActivated: (root.china ? psiphonList : root.tab === 1 ? chinaList : proxyList).refresh()
    }

    Component {
        id: countryGroup
        Item {
            id: group
            required property string code
            required property string name
            required property int count
            required property ServerListModel servers
            required property int index
            readonly property bool open: !!root.expanded[code]
            width: proxyList.width
            height: card.height + 10
            objectName: "group_" + code

            FlatCard {
                id: card
                x: 16
                width: parent.width - 32
                padding: 0
                height: header.height + (group.open ? serverColumn.implicitHeight : 0)
                clip: true
                Behavior on height { NumberAnimation { duration: 250; easing.type: Easing.OutCubic } }

                Tappable {
                    id: header
                    objectName: "groupHeader_" + group.code
                    width: parent.width
                    height: 60
                    text: group.name + " " + group.count
                    ringPad: -3
                    ringRadius: 14
                    onClicked: root.toggle(group.code)
                    RowLayout {
                        anchors.fill: parent
                        anchors.leftMargin: 14
                        anchors.rightMargin: 14
                        spacing: 12
                        FlagCircle { code: group.code; size: 32 }
                        Text {
                            Layout.fillWidth: true
                            text: group.name
                            elide: Text.ElideRight
                            font.pixelSize: 15
                            font.bold: true
                            color: Theme.textPrimary
                        }
                        Rectangle {
                            implicitWidth: countText.implicitWidth + 14
                            implicitHeight: 22
                            radius: 11
                            color: Theme.tint(Theme.brandGold)
                            Text {
                                id: countText
                                anchors.centerIn: parent
                                text: group.count
                                font.pixelSize: 12
                                font.bold: true
                                color: Theme.accent
                            }
                        }
                        AppIcon {
                            name: "chevron_right"
                            size: 22
                            color: Theme.textSecondary
                            rotation: group.open ? 90 : 0
                            Behavior on rotation { NumberAnimation { duration: 250 } }
                        }
                    }
                }
                Column {
                    id: serverColumn
                    y: header.height
                    width: parent.width
                    visible: group.open || card.height > header.height
                    Repeater {
                        model: group.open ? group.servers : null
                        Column {
                            id: entry
                            required property server server
                            required property bool selected
                            required property int index
                            width: serverColumn.width
                            Rectangle { width: parent.width - 32; x: 16; height: 1; color: Theme.hairline }
                            VpnCard {
                                objectName: "serverCard_" + entry.server.id
                                width: parent.width
                                compact: true
                                server: entry.server
                                selected: entry.selected
                                onClicked: root.picker.selectServer(entry.server)
                            }
                        }
                    }
                }
            }
        }
    }
}
