import QtQuick
import Velmora.Core

// Shows the messages of Dialogs for one position (top or bottom of the
// window) one at a time. Top bars are dark or red with white text; bottom
// bars use the theme's surface and primary text colour.
Item {
    id: root
    property int position: Dialogs.Top
    readonly property bool atBottom: position === Dialogs.Bottom
    property var queue: []
    property bool showing: false
    property int shownMs: 3000
    anchors.left: parent.left
    anchors.right: parent.right
    anchors.top: atBottom ? undefined : parent.top
    anchors.bottom: atBottom ? parent.bottom : undefined
    height: card.height + 24
    z: 1000

    function show(kind, title, message) {
        queue.push({ kind: kind, title: title, message: message })
        if (!showing) next()
    }
    function next() {
        if (queue.length === 0) { showing = false; return }
        const m = queue.shift()
        titleText.text = m.title
        messageText.text = m.message
        card.kind = m.kind
        showing = true
        hideTimer.restart()
    }

    Connections {
        target: Dialogs
        function onMessageRequested(kind, title, message, position) {
            if (position === root.position) root.show(kind, title, message)
        }
    }
    Timer { id: hideTimer; interval: root.shownMs; onTriggered: { root.showing = false; gapTimer.restart() } }
    Timer { id: gapTimer; interval: 300; onTriggered: root.next() }

    Rectangle {
        id: card
        objectName: root.atBottom ? "bottomMessageBar" : "messageBar"
        property string kind: "error"
        readonly property color ink: root.atBottom && kind !== "error" ? Theme.textPrimary : "white"
        x: 12
        width: root.width - 24
        readonly property real shownY: root.atBottom ? root.height - height - 12 : 12
        readonly property real hiddenY: root.atBottom ? root.height + 12 : -height - 12
        y: root.showing ? shownY : hiddenY
        visible: Math.abs(y - hiddenY) > 0.5
        height: column.implicitHeight + 24
        radius: 12
        color: kind === "error" ? Theme.withAlpha(Theme.errorAccent, 0.9)
             : root.atBottom ? Theme.secondary : Theme.withAlpha("#323846", 0.92)
        border.width: root.atBottom && kind !== "error" ? 1 : 0
        border.color: Theme.tertiary
        Behavior on y { NumberAnimation { duration: 220; easing.type: Easing.OutCubic } }
        Accessible.role: Accessible.AlertMessage
        Accessible.name: titleText.text + ": " + messageText.text
        Column {
            id: column
            x: 16; y: 12
            width: parent.width - 32
            spacing: 2
            Text { id: titleText; objectName: root.atBottom ? "bottomMessageTitle" : "messageTitle"; color: card.ink; font.bold: true; font.pixelSize: 15; width: parent.width; elide: Text.ElideRight }
            Text { id: messageText; objectName: root.atBottom ? "bottomMessageText" : "messageText"; color: card.ink; font.pixelSize: 13; width: parent.width; wrapMode: Text.Wrap }
        }
        MouseArea { anchors.fill: parent; onClicked: hideTimer.triggered() }
    }
}
