import QtQuick
import Qt5Compat.GraphicalEffects

// Clips its children to a rounded rectangle; corners named square* stay
// square (for a box that sits in the corner of a rounded card). Where the
// scene graph draws without shaders (the software renderer: tests, machines
// with a software OpenGL) it clips square.
Item {
    id: root
    property real radius: 12
    property bool squareTop: false
    property bool squareBottom: false
    property bool squareLeft: false
    property bool squareRight: false
    readonly property bool shaders: GraphicsInfo.api !== GraphicsInfo.Software
    default property alias content: inner.data

    Item {
        id: inner
        anchors.fill: parent
        clip: !root.shaders
        layer.enabled: root.shaders
        layer.effect: OpacityMask { maskSource: mask }
    }

    Item {
        id: mask
        width: root.width
        height: root.height
        visible: false
        layer.enabled: root.shaders
        Rectangle {
            x: root.squareLeft ? -root.radius : 0
            y: root.squareTop ? -root.radius : 0
            width: parent.width + (root.squareLeft ? root.radius : 0) + (root.squareRight ? root.radius : 0)
            height: parent.height + (root.squareTop ? root.radius : 0) + (root.squareBottom ? root.radius : 0)
            radius: root.radius
            color: "black"
        }
    }
}
