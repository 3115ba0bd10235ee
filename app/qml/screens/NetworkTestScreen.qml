pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Velmora
import Velmora.Core

// The connection report: what the IP-geolocation service sees of this
// connection. While a tunnel is up the lookup goes through it, so the
// address is the VPN's; it is asked again when the tunnel comes up or goes
// down, and by the refresh button.
Rectangle {
    id: root
    objectName: "networkTestScreen"
    color: Theme.background
    readonly property APIs api: Controllers.apis()
    readonly property HomeController home: Controllers.homeController()
    readonly property var details: api ? api.ipDetails : null

    function refresh() {
        if (!api) return
        api.resetIPDetails()
        api.fetchIPDetails()
    }
    // The record's defaults are shown in the user's language.
    function shown(value, fallback) {
        if (value === fallback) return fallback === "Unknown" ? qsTr("unknown") : qsTr("not_available")
        return value
    }
    function location(d) {
        if (!d || d.country.length === 0) return qsTr("fetching")
        return [d.city, d.regionName, d.country].filter(p => p.length > 0).join(", ")
    }

    Component.onCompleted: refresh()
    Connections {
        target: root.home
        function onVpnStateChanged() {
            const state = root.home.vpnState
            if (state === ConnectionState.Connected || state === ConnectionState.Disconnected) root.refresh()
        }
    }

    ScreenAppBar {
        id: bar
        objectName: "appBar"
        anchors.left: parent.left
        anchors.right: parent.right
        title: qsTr("connection_report")
    }

    Flickable {
        id: flick
        anchors.top: bar.bottom
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        contentWidth: width
        contentHeight: column.implicitHeight + root.height * 0.10 + 16
        boundsBehavior: Flickable.DragAndOvershootBounds
        clip: true
        ScrollBar.vertical: ScrollBar { policy: flick.contentHeight > flick.height ? ScrollBar.AsNeeded : ScrollBar.AlwaysOff }

        ColumnLayout {
            id: column
            width: Math.min(root.width * 0.92, 640)
            anchors.horizontalCenter: parent.horizontalCenter
            spacing: 14

            Item { Layout.preferredHeight: 8 }
            IconChip {
                Layout.alignment: Qt.AlignHCenter
                icon: "assessment"
                iconColor: Theme.accent
                size: 96
                circle: true
            }
            Text {
                objectName: "reportDescription"
                Layout.fillWidth: true
                Layout.bottomMargin: 6
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                text: qsTr("report_des")
                color: Theme.textSecondary
                font.pixelSize: 14
                lineHeight: 1.2
            }
            NetworkCard {
                objectName: "ipCard"
                Layout.fillWidth: true
                icon: "public"
                title: qsTr("ip_address")
                value: root.details ? root.shown(root.details.query, "Not available") : ""
            }
            NetworkCard {
                objectName: "ispCard"
                Layout.fillWidth: true
                icon: "router"
                title: qsTr("internet_provider")
                value: root.details ? root.shown(root.details.isp, "Unknown") : ""
            }
            NetworkCard {
                objectName: "locationCard"
                Layout.fillWidth: true
                icon: "location_on"
                title: qsTr("location")
                value: root.location(root.details)
            }
            NetworkCard {
                objectName: "zipCard"
                Layout.fillWidth: true
                icon: "markunread_mailbox"
                title: qsTr("pin_code")
                value: root.details ? root.details.zip : ""
            }
            NetworkCard {
                objectName: "timezoneCard"
                Layout.fillWidth: true
                icon: "schedule"
                title: qsTr("timezone")
                value: root.details ? root.shown(root.details.timezone, "Unknown") : ""
            }
        }
    }

    Tappable {
        id: fab
        objectName: "refreshButton"
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.margins: 20
        width: 56
        height: 56
        text: qsTr("retry")
        ringRadius: 18
        ringWidth: 3
        ringColor: Theme.textPrimary
        onClicked: root.refresh()

        Shadows { source: fabFace; shadows: Theme.glow(Theme.brandGold, 14, 0.32, 6) }
        Rectangle {
            id: fabFace
            anchors.fill: parent
            radius: 18
            color: fab.pressed ? Qt.darker(Theme.brandGold, 1.1) : Theme.brandGold
        }
        AppIcon { anchors.centerIn: parent; name: "refresh"; size: 26; color: "white" }
        ToolTip.visible: fab.hovered
        ToolTip.text: fab.text
    }
}
