pragma ComponentBehavior: Bound
import QtQuick
import Velmora.Core

// A surface with curved corners and the card shadow. With `tappable` the
// whole card shows a ripple and emits clicked(); without, it takes no
// pointer events of its own and is a pane to screen readers.
Tappable {
    id: root
    default property alias content: inner.data
    property real padding: 16
    property real margin: 0
    property real radius: 18
    property color fillColor: Theme.secondary
    property color borderColor: "transparent"
    property bool tappable: false

    interactive: tappable
    Accessible.role: tappable ? Accessible.Button : Accessible.Pane
    face: surface
    ringRadius: radius
    onPressedChanged: {
        if (!pressed)
            return
        ripple.cx = pressX
        ripple.cy = pressY
        rippleAnim.restart()
    }

    implicitWidth: inner.childrenRect.width + 2 * (padding + margin)
    implicitHeight: inner.childrenRect.height + 2 * (padding + margin)

    Shadows { source: surface; shadows: Theme.cardShadow }

    Rectangle {
        id: surface
        anchors.fill: parent
        anchors.margins: root.margin
        radius: root.radius
        color: root.fillColor
        border.width: root.borderColor.a > 0 ? 1.5 : 0
        border.color: root.borderColor
        clip: true

        Rectangle {
            id: ripple
            property real cx: 0
            property real cy: 0
            width: 0; height: width; radius: width / 2
            x: cx - width / 2; y: cy - height / 2
            color: Theme.withAlpha(Theme.textPrimary, 0.08)
            opacity: 0
            ParallelAnimation {
                id: rippleAnim
                NumberAnimation { target: ripple; property: "width"; from: 0; to: surface.width * 2.2; duration: 380; easing.type: Easing.OutCubic }
                NumberAnimation { target: ripple; property: "opacity"; from: 1; to: 0; duration: 420 }
            }
        }

        Item {
            id: inner
            anchors.fill: parent
            anchors.margins: root.padding
        }
    }
}
