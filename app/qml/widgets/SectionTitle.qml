import QtQuick
import Velmora.Core

Item {
    id: root
    property alias text: label.text
    implicitWidth: label.implicitWidth + 4
    implicitHeight: label.implicitHeight + 10
    Text {
        id: label
        x: 4
        font.pixelSize: 15
        font.bold: true
        color: Theme.textPrimary
    }
}
