import QtQuick
import Velmora.Core

// A list that can be pulled down to reload the catalogue. While the
// catalogue is loading and empty it shows the loading page; an empty list
// shows the not-found page, which can still be pulled.
ListView {
    id: root
    property var picker
    property bool waiting: false
    property bool refreshing: false
    readonly property real pullDistance: 70

    boundsBehavior: Flickable.DragAndOvershootBounds
    topMargin: 0
    bottomMargin: 16
    clip: true
    // Items take Tab focus themselves, top to bottom.
    keyNavigationEnabled: false

    function refresh() {
        if (refreshing || !picker) return
        refreshing = true
        picker.refreshServers()
    }
    onDragEnded: if (contentY - originY < -pullDistance - topMargin) refresh()
    Connections {
        target: root.picker
        function onRefreshDone() { root.refreshing = false }
    }

    // Shown above the items while there are any.
    property Component title: null

    header: Column {
        width: root.width
        Item {
            width: parent.width
            height: root.refreshing ? 48 : 0
            Spinner {
                anchors.centerIn: parent
                visible: root.refreshing
                width: 26; height: 26
            }
        }
        Loader {
            width: parent.width
            active: root.title !== null && root.count > 0
            sourceComponent: root.title
        }
    }

    LoadingPage {
        objectName: "loadingPage"
        parent: root
        anchors.fill: parent
        visible: root.waiting && root.count === 0
    }
    EmptyPage {
        objectName: "notFoundPage"
        parent: root.contentItem
        y: 0
        width: root.width
        height: root.height
        visible: !root.waiting && root.count === 0
    }
}
