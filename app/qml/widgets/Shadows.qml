import QtQuick
import Velmora.Core

// Draws a list of shadows [{color, dx, dy, blur}] of `source` (a Rectangle
// sibling); put it before the source so it sits underneath.
SoftShadow {
    id: root
    property Item source
    x: source ? source.x - margin : 0
    y: source ? source.y - margin : 0
    width: source ? source.width + 2 * margin : 0
    height: source ? source.height + 2 * margin : 0
    radius: source && source.radius !== undefined ? source.radius : 0
    visible: shadows.length > 0
}
