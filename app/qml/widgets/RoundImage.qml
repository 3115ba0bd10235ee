import QtQuick
import Qt5Compat.GraphicalEffects

// A picture cut to a circle (square-cropped where the software renderer
// has no shader effects). `ready` is false until it has loaded.
Item {
    id: root
    readonly property bool masked: GraphicsInfo.api !== GraphicsInfo.Software
    property alias source: picture.source
    property alias sourceSize: picture.sourceSize
    property bool asynchronous: false
    readonly property bool ready: picture.status === Image.Ready

    Image {
        id: picture
        anchors.fill: parent
        visible: !root.masked && root.ready
        fillMode: Image.PreserveAspectCrop
        asynchronous: root.asynchronous
        smooth: true
    }
    Rectangle {
        id: mask
        anchors.fill: parent
        radius: width / 2
        visible: false
    }
    OpacityMask {
        anchors.fill: parent
        source: picture
        maskSource: mask
        visible: root.masked && root.ready
    }
}
