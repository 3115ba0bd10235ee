pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Layouts
import Velmora
import Velmora.Core

// Tab 0: the connection state over the dot world map, the power button, the
// mode switch, popular regions, the current server with live traffic and the
// recent servers. Every action goes through the connection controller.
Rectangle {
    id: root
    objectName: "homeScreen"
    color: Theme.background

    readonly property HomeController home: Controllers.homeController()
    readonly property LocationPicker picker: Controllers.locationPicker()
    readonly property int vpnState: home ? home.vpnState : ConnectionState.Disconnected
    readonly property bool disconnected: vpnState === ConnectionState.Disconnected
    readonly property bool china: picker ? picker.vpnMode === "china" : false
    readonly property var status: home ? home.status : null
    readonly property color stateColor: vpnState === ConnectionState.Connected ? Theme.success
                                        : (disconnected ? Theme.textSecondary : Theme.warning)
    readonly property color powerColor: disconnected ? Theme.brandGold : stateColor
    // The dark theme's state colours are light (made for text on dark); under
    // the button's white label they are deepened so the label stays readable.
    readonly property color powerFaceColor: Theme.darkMode && !disconnected ? Qt.darker(powerColor, 1.35) : powerColor

    function sizeText(bytes) {
        return home ? home.getFileSizeString(bytes) : "0 B/s"
    }

    Component.onCompleted: if (picker && picker.catalogueEmpty) picker.loadServers()

    Rectangle {
        id: appBar
        objectName: "homeAppBar"
        width: parent.width
        height: 56
        z: 2
        color: Theme.background
        Text {
            anchors.centerIn: parent
            text: Lang.appName
            font.pixelSize: 18
            font.bold: true
            color: Theme.textPrimary
            Accessible.role: Accessible.Heading
            Accessible.name: text
        }
    }

    Flickable {
        id: flick
        objectName: "homeBody"
        anchors.top: appBar.bottom
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        contentHeight: Math.max(body.implicitHeight + 24, height + 1)  // always scrollable
        clip: true
        boundsBehavior: Flickable.DragAndOvershootBounds

        // Behind the upper part: a soft gradient and the map.
        Rectangle {
            width: flick.width
            height: 380
            gradient: Gradient {
                GradientStop { position: 0; color: Theme.withAlpha(root.powerColor, Theme.darkMode ? 0.10 : 0.08) }
                GradientStop { position: 1; color: Theme.withAlpha(Theme.background, 0) }
            }
        }
        DotWorldMap {
            objectName: "worldMap"
            y: 20
            width: flick.width
            height: 300
            countryCode: root.picker ? root.picker.mapCountry : ""
            pulseColor: root.disconnected ? Theme.brandGold : root.stateColor
        }

        ColumnLayout {
            id: body
            width: flick.width
            spacing: 0

            // Status header.
            Column {
                Layout.alignment: Qt.AlignHCenter
                Layout.topMargin: 8
                spacing: 8
                Rectangle {
                    id: pill
                    objectName: "statusPill"
                    anchors.horizontalCenter: parent.horizontalCenter
                    width: pillRow.implicitWidth + 24
                    height: 30
                    radius: 15
                    color: Theme.tint(root.stateColor, 0.14)
                    border.width: 1
                    border.color: Theme.withAlpha(root.stateColor, 0.35)
                    Accessible.role: Accessible.StaticText
                    Accessible.name: pillText.text
                    Row {
                        id: pillRow
                        anchors.centerIn: parent
                        spacing: 8
                        Rectangle { width: 8; height: 8; radius: 4; color: root.stateColor; anchors.verticalCenter: parent.verticalCenter }
                        Text {
                            id: pillText
                            objectName: "statusText"
                            text: { Lang.locale; return root.picker ? root.picker.stateText(root.vpnState) : "" }
                            color: root.stateColor
                            font.pixelSize: 13
                            font.bold: true
                            font.letterSpacing: 0.5
                        }
                    }
                }
                Item { width: 1; height: 2 }
                Text {
                    anchors.horizontalCenter: parent.horizontalCenter
                    text: qsTr("connecting_time")
                    font.pixelSize: 13
                    color: Theme.textSecondary
                }
                Text {
                    objectName: "durationText"
                    anchors.horizontalCenter: parent.horizontalCenter
                    text: root.status && root.status.duration ? root.status.duration : "00:00:00"
                    font.pixelSize: 34
                    font.weight: Font.Bold
                    font.letterSpacing: 1
                    color: Theme.textPrimary
                    Accessible.role: Accessible.StaticText
                    Accessible.name: qsTr("connecting_time") + " " + text
                }
                Row {
                    objectName: "regionLine"
                    anchors.horizontalCenter: parent.horizontalCenter
                    spacing: 4
                    visible: !root.disconnected && regionText.text.length > 0
                    AppIcon { name: "location_on"; size: 16; color: Theme.textSecondary; anchors.verticalCenter: parent.verticalCenter }
                    Text {
                        id: regionText
                        objectName: "regionLabel"
                        text: root.picker ? root.picker.regionLabel : ""
                        font.pixelSize: 13
                        color: Theme.textSecondary
                    }
                }
            }

            // Power button inside two rings.
            Item {
                Layout.alignment: Qt.AlignHCenter
                Layout.topMargin: 14
                width: 212
                height: 212
                Rectangle {
                    anchors.centerIn: parent
                    width: 212; height: 212; radius: 106
                    color: Theme.withAlpha(root.powerColor, 0.06)
                    border.width: 1
                    border.color: Theme.withAlpha(root.powerColor, 0.18)
                }
                Rectangle {
                    anchors.centerIn: parent
                    width: 168; height: 168; radius: 84
                    color: Theme.withAlpha(root.powerColor, 0.10)
                    border.width: 1.5
                    border.color: Theme.withAlpha(root.powerColor, 0.32)
                }
                Tappable {
                    id: powerButton
                    objectName: "powerButton"
                    anchors.centerIn: parent
                    width: 124; height: 124
                    readonly property string label: root.disconnected ? qsTr("connect") : qsTr("disconnect")
                    text: label
                    ringPad: 4
                    ringRadius: 66
                    ringColor: Theme.textPrimary
                    onClicked: root.picker.powerTap()
                    Shadows {
                        source: powerFace
                        shadows: Theme.glow(root.powerColor, 24, 0.45, 8)
                    }
                    Rectangle {
                        id: powerFace
                        anchors.fill: parent
                        radius: 62
                        color: root.powerFaceColor
                        Behavior on color { ColorAnimation { duration: 250 } }
                    }
                    Column {
                        anchors.centerIn: parent
                        spacing: 2
                        AppIcon {
                            anchors.horizontalCenter: parent.horizontalCenter
                            name: "power_settings_new"
                            size: 44
                            color: "white"
                        }
                        Text {
                            anchors.horizontalCenter: parent.horizontalCenter
                            width: Math.min(implicitWidth, 104)
                            horizontalAlignment: Text.AlignHCenter
                            elide: Text.ElideRight
                            text: powerButton.label
                            font.pixelSize: 14
                            font.bold: true
                            color: "white"
                        }
                    }
                }
            }
            Text {
                objectName: "powerHint"
                Layout.alignment: Qt.AlignHCenter
                Layout.topMargin: 6
                text: root.disconnected ? qsTr("tap_to_connect") : qsTr("tap_to_disconnect")
                font.pixelSize: 13
                color: Theme.textSecondary
            }

            // Mode switch, only with a usable Psiphon configuration.
            ColumnLayout {
                objectName: "modeToggle"
                visible: root.picker ? root.picker.chinaModeAvailable : false
                Layout.fillWidth: true
                Layout.leftMargin: 20
                Layout.rightMargin: 20
                Layout.topMargin: 18
                spacing: 8
                FlatSegmented {
                    objectName: "modeSwitch"
                    Layout.fillWidth: true
                    items: [qsTr("mode_international"), qsTr("mode_china")]
                    currentIndex: root.china ? 1 : 0
                    onChanged: (index) => root.picker.switchMode(index)
                }
                Text {
                    objectName: "modeHint"
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                    text: root.china ? qsTr("mode_china_hint") : qsTr("mode_international_hint")
                    font.pixelSize: 12
                    color: Theme.textSecondary
                }
            }

            // Popular regions.
            HotRegions {
                Layout.fillWidth: true
                Layout.topMargin: 22
                picker: root.picker
                china: root.china
            }

            // Connection panel.
            FlatCard {
                objectName: "connectionPanel"
                Layout.fillWidth: true
                Layout.leftMargin: 16
                Layout.rightMargin: 16
                Layout.topMargin: 18
                implicitHeight: panel.implicitHeight + 2 * padding
                padding: 0
                ColumnLayout {
                    id: panel
                    width: parent.width
                    spacing: 0
                    ServerRow {
                        Layout.fillWidth: true
                        row: root.picker ? root.picker.serverRow : row
                        onClicked: root.picker.showLocations()
                    }
                    Rectangle { Layout.fillWidth: true; Layout.leftMargin: 16; Layout.rightMargin: 16; height: 1; color: Theme.hairline }
                    RowLayout {
                        Layout.fillWidth: true
                        Layout.margins: 16
                        spacing: 12
                        TrafficCell {
                            objectName: "downloadCell"
                            Layout.fillWidth: true
                            icon: "south"
                            iconColor: Theme.success
                            label: qsTr("download")
                            value: root.sizeText(root.status ? root.status.byteIn : 0)
                        }
                        Rectangle { width: 1; Layout.fillHeight: true; color: Theme.hairline }
                        TrafficCell {
                            objectName: "uploadCell"
                            Layout.fillWidth: true
                            icon: "north"
                            iconColor: Theme.brandGold
                            label: qsTr("upload")
                            value: root.sizeText(root.status ? root.status.byteOut : 0)
                        }
                    }
                    ManualProxyPanel {
                        Layout.fillWidth: true
                        address: root.home && root.home.manualProxy ? root.home.manualProxy : ""
                        onCopyRequested: root.home.copyManualProxy()
                    }
                }
            }

            // Recent servers.
            ColumnLayout {
                objectName: "recentServers"
                readonly property ServerListModel servers: root.picker ? root.picker.recentServers : null
                visible: servers ? servers.count > 0 : false
                Layout.fillWidth: true
                Layout.leftMargin: 16
                Layout.rightMargin: 16
                Layout.topMargin: 22
                spacing: 10
                SectionTitle { text: qsTr("recent_servers") }
                Repeater {
                    model: parent.servers
                    VpnCard {
                        id: recentCard
                        required server
                        required selected
                        required property int index
                        objectName: "recentCard" + index
                        Layout.fillWidth: true
                        onClicked: root.picker.selectServer(recentCard.server)
                    }
                }
            }
        }
    }
}
