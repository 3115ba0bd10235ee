import QtQuick
import Velmora.Core

// A turning arc.
Item {
    id: root
    property color color: Theme.brandGold
    property real stroke: 2.5
    property bool running: visible
    implicitWidth: 22
    implicitHeight: 22
    Canvas {
        id: canvas
        anchors.fill: parent
        onPaint: {
            const ctx = getContext("2d")
            ctx.reset()
            ctx.strokeStyle = root.color
            ctx.lineWidth = root.stroke
            ctx.lineCap = "round"
            ctx.beginPath()
            const r = Math.min(width, height) / 2 - root.stroke
            ctx.arc(width / 2, height / 2, r, 0, Math.PI * 1.5)
            ctx.stroke()
        }
        Connections { target: root; function onColorChanged() { canvas.requestPaint() } }
        RotationAnimator on rotation {
            from: 0; to: 360; duration: 900
            loops: Animation.Infinite
            running: root.running
        }
    }
}
