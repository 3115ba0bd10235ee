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

    readonly property AppsController ctl: Controllers.appsController()
    readonly property var apps: ctl ? ctl.apps : undefined
    readonly property bool hasList: apps !== undefined && apps !== null
    readonly property bool empty: hasList && apps.length === 0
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

    // A short list: every tile exists, so Tab reaches all of them.
    Flickable {
        id: list
        objectName: "appsList"
        anchors.top: bar.bottom
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        visible: root.hasList
        contentWidth: width
        contentHeight: column.implicitHeight + 24
        clip: true
        boundsBehavior: Flickable.DragAndOvershootBounds
        readonly property real pullDistance: 70
        readonly property real side: 16
        onDragEnded: if (contentY < -pullDistance) root.refresh()
        ScrollBar.vertical: ScrollBar { policy: list.contentHeight > list.height ? ScrollBar.AsNeeded : ScrollBar.AlwaysOff }

        // Keeps a focused tile in view.
        function reveal(item) {
            const top = item.mapToItem(column, 0, 0).y
            if (top < contentY) contentY = Math.max(0, top - 8)
            else if (top + item.height > contentY + height)
                contentY = Math.min(contentHeight - height, top + item.height - height + 8)
        }

        Column {
            id: column
            width: list.width
            spacing: 14
            topPadding: 4

            Item {
                width: parent.width
                visible: root.refreshing
                height: 34
                Spinner {
                    anchors.centerIn: parent
                    anchors.verticalCenterOffset: 6
                    visible: root.refreshing
                    width: 26
                    height: 26
                }
            }
            AppsHint {
                objectName: "appsHint"
                visible: root.hasList && !root.empty
                x: list.side
                width: parent.width - 2 * list.side
            }
            Column {
                objectName: "appsEmpty"
                visible: root.empty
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
            Repeater {
                model: root.hasList ? root.apps : []
                AppTile {
                    required property int index
                    required property var modelData
                    objectName: "appTile" + index
                    x: list.side
                    width: list.width - 2 * list.side
                    app: modelData
                    onOpenApp: root.ctl.open(index)
                    onActiveFocusChanged: if (activeFocus) list.reveal(this)
                }
            }
        }
    }
}
