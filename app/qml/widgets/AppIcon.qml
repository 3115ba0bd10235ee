import QtQuick
import Velmora.Core

// A Material icon by its ligature name ("lock", "schedule", ...).
Text {
    property string name
    property real size: 24
    text: name
    color: Theme.textPrimary
    font.family: Theme.iconFontFamily
    font.pixelSize: size
    width: size
    height: size
    horizontalAlignment: Text.AlignHCenter
    verticalAlignment: Text.AlignVCenter
    renderType: Text.QtRendering
}
