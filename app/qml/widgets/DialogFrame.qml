pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import Velmora.Core

// The frame every modal dialog shares: over the window on the one scrim,
// centred, on the card surface with corners of 20. A dialog sets its size,
// padding and close policy; a sheet its own place and background.
Popup {
    modal: true
    focus: true
    parent: Overlay.overlay
    anchors.centerIn: parent
    background: Rectangle { color: Theme.secondary; radius: 20 }
    Overlay.modal: Rectangle { color: Theme.scrim }
}
