pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import Velmora.Core

// The full-screen gallery of an app's screenshots, shown through DialogHost
// ("ImageGallery") with `images` (addresses) and `startIndex`. It fades in
// on black; the pictures page sideways (drag, arrow keys) and zoom (wheel,
// pinch, double click); the cross and Escape close it.
Popup {
    id: root
    objectName: "imageGallery"
    property var images: []
    property int startIndex: 0
    property var request: null
    readonly property int currentIndex: pages.currentIndex

    function page(step) {
        const next = Math.max(0, Math.min(images.length - 1, pages.currentIndex + step))
        pages.currentIndex = next
    }

    parent: Overlay.overlay
    x: 0
    y: 0
    width: parent ? parent.width : 400
    height: parent ? parent.height : 800
    padding: 0
    modal: true
    focus: true
    closePolicy: Popup.CloseOnEscape
    background: Rectangle { color: "black" }
    Overlay.modal: Item {}
    onClosed: if (request) request.finish(undefined)

    enter: Transition { NumberAnimation { property: "opacity"; from: 0; to: 1; duration: 220; easing.type: Easing.OutCubic } }
    exit: Transition { NumberAnimation { property: "opacity"; from: 1; to: 0; duration: 160 } }

    contentItem: Item {
        focus: true
        Keys.onLeftPressed: root.page(-1)
        Keys.onRightPressed: root.page(1)
        Accessible.role: Accessible.Dialog
        Accessible.name: (pages.currentIndex + 1) + "/" + root.images.length

        ListView {
            id: pages
            objectName: "galleryPages"
            anchors.fill: parent
            orientation: ListView.Horizontal
            snapMode: ListView.SnapOneItem
            highlightRangeMode: ListView.StrictlyEnforceRange
            highlightMoveDuration: 240
            boundsBehavior: Flickable.StopAtBounds
            interactive: !(currentItem && currentItem.zoomed)
            model: root.images
            currentIndex: root.startIndex
            Component.onCompleted: positionViewAtIndex(root.startIndex, ListView.Beginning)

            delegate: Flickable {
                id: pageView
                required property int index
                required property string modelData
                objectName: "galleryPage" + index
                readonly property bool zoomed: zoom > 1.01
                property real zoom: 1
                width: pages.width
                height: pages.height
                contentWidth: width * zoom
                contentHeight: height * zoom
                interactive: zoomed
                clip: true
                boundsBehavior: Flickable.StopAtBounds

                function zoomTo(z, cx, cy) {
                    const next = Math.max(1, Math.min(4, z))
                    const fx = (contentX + cx) / contentWidth
                    const fy = (contentY + cy) / contentHeight
                    zoom = next
                    contentX = Math.max(0, Math.min(contentWidth - width, fx * contentWidth - cx))
                    contentY = Math.max(0, Math.min(contentHeight - height, fy * contentHeight - cy))
                }

                Image {
                    id: picture
                    objectName: "galleryImage"
                    width: pageView.contentWidth
                    height: pageView.contentHeight
                    source: CachedImage.url(pageView.modelData)
                    fillMode: Image.PreserveAspectFit
                    asynchronous: true
                }
                PinchArea {
                    width: pageView.contentWidth
                    height: pageView.contentHeight
                    property real startZoom: 1
                    onPinchStarted: startZoom = pageView.zoom
                    onPinchUpdated: (pinch) => pageView.zoomTo(startZoom * pinch.scale,
                                                               pinch.center.x - pageView.contentX,
                                                               pinch.center.y - pageView.contentY)
                    MouseArea {
                        anchors.fill: parent
                        onDoubleClicked: (m) => pageView.zoomTo(pageView.zoomed ? 1 : 2.5,
                                                                m.x - pageView.contentX, m.y - pageView.contentY)
                        onWheel: (w) => pageView.zoomTo(pageView.zoom * (w.angleDelta.y > 0 ? 1.2 : 1 / 1.2),
                                                        w.x - pageView.contentX, w.y - pageView.contentY)
                    }
                }
                Spinner {
                    objectName: "gallerySpinner"
                    x: (pageView.width - width) / 2 + pageView.contentX
                    y: (pageView.height - height) / 2 + pageView.contentY
                    width: 34
                    height: 34
                    color: "white"
                    visible: picture.status === Image.Loading || picture.status === Image.Null
                }
                AppIcon {
                    objectName: "galleryBroken"
                    x: (pageView.width - width) / 2
                    y: (pageView.height - height) / 2
                    visible: picture.status === Image.Error
                    name: "broken_image"
                    size: 72
                    color: "white"
                }
                // Back to the whole picture when it is paged away.
                Connections {
                    target: pages
                    function onCurrentIndexChanged() { if (pages.currentIndex !== pageView.index) pageView.zoom = 1 }
                }
            }
        }

        Tappable {
            id: closeButton
            objectName: "galleryClose"
            anchors.top: parent.top
            anchors.right: parent.right
            anchors.margins: 16
            width: 44
            height: 44
            text: qsTr("popup_close")
            ringRadius: 22
            onClicked: root.close()
            Rectangle {
                anchors.fill: parent
                radius: 22
                color: Qt.rgba(1, 1, 1, closeButton.pressed ? 0.32 : 0.2)
            }
            AppIcon { anchors.centerIn: parent; name: "close"; size: 24; color: "white" }
        }

        Row {
            objectName: "galleryDots"
            anchors.horizontalCenter: parent.horizontalCenter
            anchors.bottom: parent.bottom
            anchors.bottomMargin: 28
            spacing: 6
            visible: root.images.length > 1
            Repeater {
                model: root.images.length
                Rectangle {
                    required property int index
                    readonly property bool current: index === pages.currentIndex
                    width: current ? 18 : 7
                    height: 7
                    radius: 3.5
                    color: current ? "white" : Qt.rgba(1, 1, 1, 0.4)
                    Behavior on width { NumberAnimation { duration: 160 } }
                }
            }
        }
    }
}
