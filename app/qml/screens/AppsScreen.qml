import QtQuick
import QtQuick.Controls
import Velmora
import Velmora.Core

// Tab 2: apps and sites worth using through the VPN. A small spinner until
// a list is known; then the list, which can always be pulled to reload.
// A tile opens the app's link; a screenshot opens the gallery there.
Rectangle {
    id: root
    objectName: "appsScreen"
    color: Theme.background

    readonly property var ctl: Controllers.get("AppsController")
    readonly property var apps: ctl ? ctl.apps : undefined
    readonly property bool hasList: apps !== undefined && apps !== null
    property bool refreshing: false

    Component.onCompleted: if (ctl) ctl.load()

    function refresh() {
        if (!ctl || refreshing) return
        refreshing = true
        ctl.load()
    }
    Connections {
        target: root.ctl
        function onLoadingChanged() { if (!root.ctl.loading) root.refreshing = false }
    }

    ScreenAppBar {
        id: bar
        objectName: "appBar"
        anchors.left: parent.left
        anchors.right: parent.right
        title: qsTr("recommended_apps")
        showBack: false
    }

    Spinner {
        objectName: "appsSpinner"
        anchors.centerIn: parent
        visible: !root.hasList
        width: 26
        height: 26
    }

    ListView {
        id: list
        objectName: "appsList"
        anchors.top: bar.bottom
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        visible: root.hasList
        model: root.hasList ? root.apps : []
        spacing: 14
        clip: true
        bottomMargin: 24
        // Every tile exists, so Tab reaches all of them.
        cacheBuffer: 100000
        keyNavigationEnabled: false
        boundsBehavior: Flickable.DragAndOvershootBounds
        readonly property real pullDistance: 70
        onDragEnded: if (contentY - originY < -pullDistance) root.refresh()
        ScrollBar.vertical: ScrollBar { policy: list.contentHeight > list.height ? ScrollBar.AsNeeded : ScrollBar.AlwaysOff }

        readonly property real side: 16

        header: Column {
            width: list.width
            Item {
                width: parent.width
                height: root.refreshing ? 48 : 0
                Spinner {
                    anchors.centerIn: parent
                    visible: root.refreshing
                    width: 26
                    height: 26
                }
            }
            Item {
                width: parent.width
                height: hint.visible ? hint.height + 14 : 0
                AppsHint {
                    id: hint
                    objectName: "appsHint"
                    visible: list.count > 0
                    x: list.side
                    y: 4
                    width: parent.width - 2 * list.side
                }
            }
            Column {
                objectName: "appsEmpty"
                visible: root.hasList && list.count === 0
                width: parent.width
                topPadding: Math.max(60, list.height * 0.22)
                spacing: 18
                IconChip {
                    anchors.horizontalCenter: parent.horizontalCenter
                    icon: "apps"
                    iconColor: Theme.textSecondary
                    size: 96
                    circle: true
                }
                Text {
                    anchors.horizontalCenter: parent.horizontalCenter
                    text: qsTr("no_recommended_apps")
                    font.pixelSize: 16
                    font.weight: Font.DemiBold
                    color: Theme.textSecondary
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
            }
        }

        delegate: AppTile {
            required property int index
            required property var modelData
            objectName: "appTile" + index
            x: list.side
            width: list.width - 2 * list.side
            app: modelData
            onOpenApp: root.ctl.open(index)
            onActiveFocusChanged: if (activeFocus) list.positionViewAtIndex(index, ListView.Contain)
        }
    }
}
