import QtQuick
import Velmora.Core

// Text that flows around a floated box at its top-left: the box (the items
// declared inside this element, sized floatWidth x floatHeight), then the
// title, then the notice HTML as converted paragraphs. Links open in the
// external browser.
Item {
    id: root
    objectName: "popupWrapText"
    property string title
    property string content
    property real floatWidth: 0
    property real floatHeight: 0
    default property alias floated: box.data
    readonly property alias flow: flow
    readonly property bool hasFloat: box.children.length > 0 && floatWidth > 0 && floatHeight > 0

    implicitHeight: flow.implicitHeight

    FlowText {
        id: flow
        objectName: "flowText"
        width: root.width
        title: root.title
        html: root.content
        floatWidth: root.hasFloat ? root.floatWidth : 0
        floatHeight: root.hasFloat ? root.floatHeight : 0
        textColor: Theme.textPrimary
        linkColor: Theme.accent
        onLinkActivated: (address) => Qt.openUrlExternally(address)
        Accessible.role: Accessible.StaticText
        Accessible.name: plainText
    }

    Item {
        id: box
        width: root.floatWidth
        height: root.floatHeight
        visible: root.hasFloat
    }
}
