pragma ComponentBehavior: Bound
import QtQuick
import Velmora.Core

// The display name as a gradient word and a plain "VPN" on one baseline.
Row {
    id: root
    property bool dark: Theme.darkMode
    property string name: Lang.appName
    readonly property var parts: Theme.brandParts(name)
    spacing: parts.suffix.length > 0 ? parts.gap : 0

    GradientText {
        id: word
        objectName: "brandWord"
        text: root.parts.word
        pixelSize: 36
        weight: Font.Black
        letterSpacing: 2
        startColor: Theme.brandNameStart(root.dark)
        endColor: Theme.brandNameEnd(root.dark)
        width: implicitWidth
        height: implicitHeight
    }
    Text {
        objectName: "brandSuffix"
        visible: root.parts.suffix.length > 0
        text: root.parts.suffix
        font.pixelSize: 36
        font.weight: Font.Bold
        font.letterSpacing: 1
        color: Theme.brandNameInk(root.dark)
        // On the word's baseline.
        y: word.ascent - baselineOffset
    }
}
