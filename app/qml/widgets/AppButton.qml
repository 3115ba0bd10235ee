pragma ComponentBehavior: Bound
import QtQuick
import Velmora.Core

// The action button. Full form: text, textColor, buttonColor (default the
// card surface), isLoading. Short form: buttonColor and text, white label.
// White text on a fill lighter than 0.6 turns dark; the button is never
// disabled.
Tappable {
    id: root
    property color textColor: "white"
    property color buttonColor: Theme.secondary
    property bool isLoading: false
    readonly property bool onSurface: Qt.colorEqual(buttonColor, Theme.secondary)
    readonly property color labelColor: Theme.buttonLabelColor(textColor, buttonColor)

    implicitWidth: Math.max(label.implicitWidth + 40, 120)
    implicitHeight: faceRect.height + 20
    // Only the face reacts, not the room its shadow takes.
    face: faceRect
    ringPad: 3
    ringRadius: faceRect.radius + 3

    Shadows {
        source: faceRect
        shadows: root.onSurface ? Theme.cardShadow : Theme.glow(root.buttonColor, 14, 0.32, 6)
    }

    Rectangle {
        id: faceRect
        y: 10
        width: root.width
        height: Math.max(40, (root.Window.height > 0 ? root.Window.height : 800) * 0.065)
        radius: 14
        color: root.buttonColor
        border.width: root.onSurface ? 1 : 0
        border.color: Theme.tertiary

        Text {
            id: label
            objectName: "buttonLabel"
            anchors.centerIn: parent
            width: parent.width - 40
            horizontalAlignment: Text.AlignHCenter
            elide: Text.ElideRight
            visible: !root.isLoading
            text: root.text
            color: root.labelColor
            font.pixelSize: 16
            font.bold: true
        }
        Spinner {
            anchors.centerIn: parent
            width: 22; height: 22
            visible: root.isLoading
            color: root.labelColor
            stroke: 2.5
        }
        Rectangle {
            anchors.fill: parent
            radius: parent.radius
            color: Theme.withAlpha(root.labelColor, root.pressed ? 0.12 : (root.hovered ? 0.05 : 0))
        }
    }
}
