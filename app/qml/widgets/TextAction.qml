pragma ComponentBehavior: Bound
import QtQuick
import Velmora.Core

// A flat text button in the accent colour.
Tappable {
    id: root

    implicitWidth: label.implicitWidth + 32
    implicitHeight: 40

    Rectangle {
        anchors.fill: parent
        radius: 12
        color: root.pressed ? Theme.tint(Theme.accent, 0.18) : (root.hovered ? Theme.tint(Theme.accent, 0.08) : "transparent")
    }
    Text {
        id: label
        anchors.centerIn: parent
        text: root.text
        color: Theme.accent
        font.pixelSize: 15
        font.bold: true
    }
}
