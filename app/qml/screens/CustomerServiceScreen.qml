pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import Velmora
import Velmora.Core

// The service's customer-service chat page in an embedded web view. Back
// goes through the page's own history first; a page that fails to load shows
// the "load_failed" view with a retry. Without a usable web view the page
// opens in the default browser and the screen closes.
Rectangle {
    id: root
    objectName: "customerServiceScreen"
    color: Theme.background
    property string url

    property int progress: 0
    property bool failed: false
    property bool canGoBack: false
    readonly property var view: viewLoader.status === Loader.Ready ? viewLoader.item : null
    readonly property bool ready: view !== null

    function reload() {
        failed = false
        if (view) view.reload()
    }
    // Back requests (Esc, the mouse's back button, the bar's arrow) go back
    // inside the page while it can.
    function handleBack() {
        if (view && canGoBack) {
            view.goBack()
            return true
        }
        return false
    }
    function _openOutside() {
        WebViewSupport.openInBrowser(url)
        Nav.pop()
    }

    Component.onCompleted: {
        if (WebViewSupport.available)
            viewLoader.active = true
        else
            Qt.callLater(_openOutside)
    }

    // The page keeps keys it receives; Esc and the back key still mean back.
    Shortcut {
        sequences: ["Esc", StandardKey.Back]
        enabled: root.visible
        onActivated: bar.requestBack()
    }

    ScreenAppBar {
        id: bar
        objectName: "appBar"
        anchors.left: parent.left
        anchors.right: parent.right
        title: qsTr("customer_service")

        IconAction {
            objectName: "reloadButton"
            iconName: "refresh"
            text: qsTr("retry")
            onClicked: root.reload()
        }
    }

    Rectangle {
        id: progressLine
        objectName: "progressLine"
        anchors.top: bar.bottom
        width: parent.width
        height: 2
        color: "transparent"
        clip: true
        visible: root.progress < 100 && !root.failed
        Rectangle {
            id: runner
            width: parent.width * 0.35
            height: parent.height
            color: Theme.brandGold
            NumberAnimation on x {
                from: -runner.width
                to: progressLine.width
                duration: 1100
                loops: Animation.Infinite
                running: progressLine.visible
            }
        }
    }

    Item {
        id: body
        anchors.top: progressLine.bottom
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom

        Loader {
            id: viewLoader
            anchors.fill: parent
            active: false
            visible: !root.failed
            source: "../widgets/ChatWebView.qml"
            onStatusChanged: {
                if (status === Loader.Error) {
                    console.warn("the chat page's web view cannot start; opening it in the browser")
                    Qt.callLater(root._openOutside)
                } else if (status === Loader.Ready) {
                    item.url = root.url
                }
            }
        }
        Connections {
            target: root.view
            function onLoadStarted() { root.progress = 0; root.failed = false }
            function onLoadFinished() { root.progress = 100 }
            function onLoadFailed() { root.failed = true }
            function onHistoryChanged(canGoBack) { root.canGoBack = canGoBack }
        }

        Column {
            objectName: "loadFailedView"
            anchors.centerIn: parent
            width: Math.min(parent.width - 48, 360)
            spacing: 16
            visible: root.failed
            IconChip {
                anchors.horizontalCenter: parent.horizontalCenter
                icon: "wifi_off"
                iconColor: Theme.accent
                size: 96
                circle: true
            }
            Text {
                objectName: "loadFailedText"
                width: parent.width
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                text: qsTr("load_failed")
                color: Theme.textPrimary
                font.pixelSize: 16
                font.bold: true
            }
            TextAction {
                objectName: "retryButton"
                anchors.horizontalCenter: parent.horizontalCenter
                text: qsTr("retry")
                onClicked: root.reload()
            }
        }
    }
}
