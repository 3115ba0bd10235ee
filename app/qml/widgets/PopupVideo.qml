pragma ComponentBehavior: Bound
import QtQuick
import QtMultimedia
import Velmora
import Velmora.Core

// A notice's video, always on black: played from the notice-video cache when
// it is there, else streamed while the cache fetches it for next time. Loops
// at volume 0.3; a tap pauses or plays, the round button mutes, the bar at the
// bottom shows (and seeks) the position. With `fill` it covers its box;
// without, its implicit height keeps the video's aspect ratio (16:9 until
// known, limited to 0.75 .. 2.4).
Rectangle {
    id: root
    objectName: "popupVideo"
    property string address
    property bool fill: false
    property bool failed: false
    property bool muted: false
    readonly property alias player: player
    readonly property bool initialised: player.mediaStatus === MediaPlayer.LoadedMedia
                                        || player.mediaStatus === MediaPlayer.BufferingMedia
                                        || player.mediaStatus === MediaPlayer.BufferedMedia
                                        || player.mediaStatus === MediaPlayer.EndOfMedia
    readonly property bool playing: player.playbackState === MediaPlayer.PlayingState
    readonly property bool fromCache: player.source.toString().startsWith("file:")
    readonly property real aspect: {
        const size = player.metaData.value(MediaMetaData.Resolution)
        const a = size && size.height > 0 ? size.width / size.height : 16 / 9
        return Math.min(2.4, Math.max(0.75, a > 0 ? a : 16 / 9))
    }
    readonly property real played: player.duration > 0 ? Math.min(1, player.position / player.duration) : 0
    readonly property real buffered: fromCache ? 1 : Math.max(played, Math.min(1, player.bufferProgress))
    // Qt Quick's software renderer draws VideoOutput black: frames as images there.
    readonly property bool softwareScene: image.softwareScene

    color: "black"
    implicitWidth: 320
    implicitHeight: Math.round(width / aspect)

    function togglePlay() {
        if (playing)
            player.pause()
        else
            player.play()
    }
    function toggleMute() { muted = !muted }

    MediaPlayer {
        id: player
        loops: MediaPlayer.Infinite
        videoOutput: root.softwareScene ? image : output
        audioOutput: AudioOutput { volume: root.muted ? 0 : 0.3 }
        onErrorOccurred: root.failed = true
        onMediaStatusChanged: if (mediaStatus === MediaPlayer.InvalidMedia) root.failed = true
    }

    Component.onCompleted: {
        if (address === "") {
            failed = true
            return
        }
        player.source = PopupService.videoSource(address)
        player.play()
    }
    Component.onDestruction: {
        player.stop()
        player.source = ""
    }

    VideoOutput {
        id: output
        anchors.fill: parent
        fillMode: root.fill ? VideoOutput.PreserveAspectCrop : VideoOutput.PreserveAspectFit
        visible: !root.softwareScene && root.initialised && !root.failed
    }

    VideoImage {
        id: image
        objectName: "videoImage"
        anchors.fill: parent
        crop: root.fill
        visible: root.softwareScene && root.initialised && !root.failed
    }

    Text {
        objectName: "videoFailedText"
        anchors.centerIn: parent
        width: parent.width - 24
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        visible: root.failed
        text: qsTr("popup_video_failed")
        color: Qt.rgba(1, 1, 1, 0.7)
        font.pixelSize: 13
    }

    Spinner {
        objectName: "videoSpinner"
        anchors.centerIn: parent
        width: 28; height: 28
        color: "white"
        visible: !root.failed && !root.initialised
    }

    Item {
        id: controls
        anchors.fill: parent
        visible: !root.failed && root.initialised

        Tappable {
            id: tapArea
            objectName: "videoTapArea"
            anchors.fill: parent
            text: root.playing ? qsTr("video_pause") : qsTr("video_play")
            ringRadius: 0
            onClicked: root.togglePlay()
        }

        Rectangle {  // the paused mark
            objectName: "videoPausedMark"
            anchors.centerIn: parent
            width: 56; height: 56; radius: 28
            color: Qt.rgba(0, 0, 0, 0.45)
            visible: !root.playing
            AppIcon { anchors.centerIn: parent; name: "play_arrow"; size: 34; color: "white" }
        }

        Tappable {
            objectName: "videoMuteButton"
            x: 10
            anchors.bottom: parent.bottom
            anchors.bottomMargin: 14
            width: 32; height: 32
            text: root.muted ? qsTr("video_unmute") : qsTr("video_mute")
            ringRadius: 16
            ringWidth: 1.5
            onClicked: root.toggleMute()
            Rectangle {
                anchors.fill: parent
                radius: 16
                color: Qt.rgba(0, 0, 0, 0.45)
            }
            AppIcon {
                anchors.centerIn: parent
                name: root.muted ? "volume_off" : "volume_down"
                size: 18
                color: "white"
            }
        }

        Item {  // progress: played gold, buffered white 38 %, the rest white 12 %
            id: progress
            objectName: "videoProgress"
            // Arrow keys and a reader's increase/decrease seek by 5 s.
            function seekBy(ms) {
                if (player.duration > 0 && player.seekable)
                    player.position = Math.max(0, Math.min(player.duration, player.position + ms))
            }
            activeFocusOnTab: true
            Accessible.role: Accessible.Slider
            Accessible.name: Math.round(root.played * 100) + "%"
            Accessible.onIncreaseAction: progress.seekBy(5000)
            Accessible.onDecreaseAction: progress.seekBy(-5000)
            Keys.onRightPressed: progress.seekBy(5000)
            Keys.onLeftPressed: progress.seekBy(-5000)
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            height: 14
            Rectangle {
                anchors.bottom: parent.bottom
                width: parent.width; height: 3
                color: Qt.rgba(1, 1, 1, 0.12)
            }
            Rectangle {
                anchors.bottom: parent.bottom
                width: parent.width * root.buffered; height: 3
                color: Qt.rgba(1, 1, 1, 0.38)
            }
            Rectangle {
                anchors.bottom: parent.bottom
                width: parent.width * root.played; height: progress.activeFocus ? 5 : 3
                color: Theme.brandGold
            }
            MouseArea {
                anchors.fill: parent
                cursorShape: Qt.PointingHandCursor
                function seekTo(x) {
                    if (player.duration > 0 && player.seekable)
                        player.position = Math.max(0, Math.min(1, x / width)) * player.duration
                }
                onPressed: (mouse) => seekTo(mouse.x)
                onPositionChanged: (mouse) => { if (pressed) seekTo(mouse.x) }
            }
        }
    }
}
