import QtQuick
import Velmora.Core

// The dot world map centred on a country, with a pulse on it. Takes no input.
Item {
    id: root
    property string countryCode
    property color pulseColor: Theme.brandGold
    enabled: false
    Accessible.ignored: true

    DotMapPainter {
        objectName: "dotMap"
        anchors.fill: parent
        countryCode: root.countryCode
        color: Theme.darkMode ? Qt.rgba(0x4A / 255, 0x67 / 255, 0x96 / 255, 0.75) : Qt.rgba(0x8E / 255, 0xA8 / 255, 0xCF / 255, 0.60)
    }
    PulsePainter {
        id: pulse
        objectName: "mapPulse"
        anchors.fill: parent
        countryCode: root.countryCode
        color: root.pulseColor
        NumberAnimation on value {
            from: 0; to: 1
            duration: 2200
            loops: Animation.Infinite
            running: pulse.hasPoint && root.visible
        }
    }
}
