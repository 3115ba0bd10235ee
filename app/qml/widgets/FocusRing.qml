import QtQuick
import Velmora.Core

// The keyboard focus mark: a gold outline around `target` while it has
// active focus from the keyboard.
Rectangle {
    property Item target
    property real pad: 2
    x: -pad; y: -pad
    width: (target ? target.width : 0) + 2 * pad
    height: (target ? target.height : 0) + 2 * pad
    radius: 12
    color: "transparent"
    border.width: 2
    border.color: Theme.brandGold
    visible: target ? target.activeFocus : false
    z: 10
}
