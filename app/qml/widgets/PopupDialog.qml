import QtQuick
import QtQuick.Controls
import Velmora
import Velmora.Core

// A notice: its title, HTML content and optional video, laid out by
// `notice.layout` ("side": video beside the text; "wrap": text flowing around
// the video; anything else: video on top), and the "Got it" button. A click
// beside it does not close it; "Got it", the close button and Escape do.
// Shown through DialogHost ("PopupDialog") with `notice` =
// PopupNotice::toVariant(): key, title, content, video, layout.
DialogFrame {
    id: root
    objectName: "popupDialog"
    property var notice: ({})
    property var request: null

    readonly property string layoutKind: notice && notice.layout ? notice.layout : "top"
    readonly property string video: notice && notice.video ? notice.video : ""
    readonly property bool hasVideo: video !== ""
    readonly property string title: notice && notice.title ? notice.title : ""
    readonly property string content: notice && notice.content ? notice.content : ""
    readonly property real windowHeight: parent ? parent.height : 800
    readonly property real maxHeight: Math.min(windowHeight * 0.78, windowHeight - 80)
    readonly property bool videoOnTop: layoutKind === "top" && hasVideo
    readonly property Item body: bodyLoader.item

    closePolicy: Popup.CloseOnEscape
    width: Math.min(420, (parent ? parent.width : 468) - 48)
    height: Math.min(maxHeight, implicitHeight)
    padding: 0
    onClosed: if (request) request.finish(undefined)

    // The title and the content in the platform's rich text.
    component NoticeTexts: Column {
        id: texts
        property real rightInset: 0
        property bool compact: false
        spacing: 0
        Text {
            objectName: "noticeTitle"
            width: parent.width - texts.rightInset
            visible: root.title !== ""
            text: root.title
            wrapMode: Text.Wrap
            color: Theme.textPrimary
            font.pixelSize: texts.compact ? 17 : 19
            font.weight: Font.ExtraBold
            bottomPadding: 10
        }
        Text {
            objectName: "noticeContent"
            width: parent.width
            visible: root.content.trim() !== ""
            // Rich text ignores linkColor: links take the accent through CSS.
            text: "<style>a { color: " + Theme.accent + "; }</style>" + root.content
            textFormat: Text.RichText
            wrapMode: Text.Wrap
            color: Theme.textPrimary
            linkColor: Theme.accent
            font.pixelSize: texts.compact ? 13 : 14
            lineHeight: 1.6
            onLinkActivated: (link) => Qt.openUrlExternally(link)
            HoverHandler { cursorShape: parent.hoveredLink !== "" ? Qt.PointingHandCursor : Qt.ArrowCursor }
        }
    }

    component Scroller: Flickable {
        id: scroller
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        implicitHeight: contentHeight
        ScrollBar.vertical: ScrollBar { policy: scroller.contentHeight > scroller.height ? ScrollBar.AsNeeded : ScrollBar.AlwaysOff }
    }

    Component {
        id: topBody
        Item {
            objectName: "topLayout"
            implicitHeight: topVideo.height + topScroll.contentHeight
            Loader {
                id: topVideo
                width: parent.width
                height: item ? item.implicitHeight : 0
                active: root.hasVideo
                sourceComponent: RoundedClip {
                    implicitHeight: video.implicitHeight
                    radius: 20
                    squareBottom: true
                    PopupVideo {
                        id: video
                        width: parent.width
                        height: parent.height
                        address: root.video
                        fill: false
                    }
                }
            }
            Scroller {
                id: topScroll
                y: topVideo.height
                width: parent.width
                height: parent.height - y
                contentHeight: topTexts.implicitHeight + topTexts.y + 4
                NoticeTexts {
                    id: topTexts
                    x: 20
                    y: root.hasVideo ? 18 : 24
                    width: topScroll.width - 40
                    rightInset: root.hasVideo ? 0 : 28
                }
            }
        }
    }

    Component {
        id: sideBody
        Item {
            objectName: "sideLayout"
            readonly property real videoWidth: root.availableWidth * 0.46
            implicitHeight: Math.min(videoWidth * 16 / 9, root.windowHeight * 0.78 - 82)
            RoundedClip {
                width: parent.videoWidth
                height: parent.height
                radius: 20
                squareRight: true
                squareBottom: true
                PopupVideo {
                    anchors.fill: parent
                    address: root.video
                    fill: true
                }
            }
            Scroller {
                id: sideScroll
                x: parent.videoWidth
                width: parent.width - parent.videoWidth
                height: parent.height
                contentHeight: sideTexts.implicitHeight + 16 + 4
                NoticeTexts {
                    id: sideTexts
                    x: 14
                    y: 16
                    width: sideScroll.width - 28
                    rightInset: 26
                    compact: true
                }
            }
        }
    }

    Component {
        id: wrapBody
        Scroller {
            id: wrapScroll
            objectName: "wrapLayout"
            readonly property real boxWidth: (width - 32) * 0.42
            contentHeight: wrapText.implicitHeight + 16 + 4
            PopupWrapText {
                id: wrapText
                x: 16
                y: 16
                width: wrapScroll.width - 32
                title: root.title
                content: root.content
                floatWidth: wrapScroll.boxWidth
                floatHeight: wrapScroll.boxWidth * 16 / 9
                RoundedClip {
                    anchors.fill: parent
                    radius: 12
                    PopupVideo {
                        anchors.fill: parent
                        address: root.video
                        fill: true
                    }
                }
            }
        }
    }

    contentItem: Item {
        // The body takes what the frame leaves above the button (48 high,
        // 14 above it and 20 below); it scrolls when that is not enough.
        implicitHeight: (bodyLoader.item ? bodyLoader.item.implicitHeight : 0) + 82
        Loader {
            id: bodyLoader
            width: parent.width
            height: Math.max(0, parent.height - 82)
            sourceComponent: root.layoutKind === "side" && root.hasVideo ? sideBody
                           : root.layoutKind === "wrap" && root.hasVideo ? wrapBody : topBody
        }
        Tappable {
            id: gotIt
            objectName: "gotItButton"
            x: 20
            y: parent.height - 20 - height
            width: parent.width - 40
            height: 48
            text: qsTr("popup_got_it")
            ringRadius: 14
            ringColor: Theme.withAlpha("white", 0.7)
            onClicked: root.close()
            Rectangle {
                anchors.fill: parent
                radius: 14
                color: Theme.brandGold
            }
            Text {
                anchors.centerIn: parent
                text: gotIt.text
                color: "white"
                font.pixelSize: 16
                font.bold: true
            }
        }

        Tappable {
            id: closeButton
            objectName: "closeButton"
            anchors.top: parent.top
            anchors.right: parent.right
            anchors.margins: 10
            width: 32; height: 32
            z: 10
            text: qsTr("popup_close")
            ringRadius: 16
            ringWidth: 1.5
            onClicked: root.close()
            Rectangle {
                anchors.fill: parent
                radius: 16
                color: root.videoOnTop ? Qt.rgba(0, 0, 0, 0.45) : Theme.tint(Theme.textSecondary, 0.10)
            }
            AppIcon {
                anchors.centerIn: parent
                name: "close"
                size: 18
                color: root.videoOnTop ? "white" : Theme.textSecondary
            }
        }
    }
}
