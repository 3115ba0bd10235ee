pragma ComponentBehavior: Bound
import QtQuick
import Velmora.Core

// Shows the messages of Dialogs one at a time: errors and notices at the
// top of the window in white on a dark or red card, "bottom" messages at the
// bottom in the primary text colour on the card surface.
Item {
    id: root
    property var queue: []
    property bool showing: false
    property int shownMs: 3000
    anchors.fill: parent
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
        function onMessageRequested(kind, title, message) { root.show(kind, title, message) }
    }
    Timer { id: hideTimer; interval: root.shownMs; onTriggered: { root.showing = false; gapTimer.restart() } }
    Timer { id: gapTimer; interval: 300; onTriggered: root.next() }

    Rectangle {
        id: card
        objectName: "messageBar"
        property string kind: "error"
        readonly property bool atBottom: kind === "bottom"
        readonly property color textColor: atBottom ? Theme.textPrimary : "white"
        readonly property real hiddenY: atBottom ? root.height + 12 : -height - 12
        readonly property real shownY: atBottom ? root.height - height - 12 : 12
        x: 12
        width: root.width - 24
        y: root.showing ? shownY : hiddenY
        visible: Math.abs(y - hiddenY) > 0.5
        height: column.implicitHeight + 24
        radius: 12
        color: kind === "error" ? Theme.withAlpha(Theme.errorAccent, 0.9)
             : (atBottom ? Theme.secondary : Theme.withAlpha(Theme.snackbar, 0.92))
        border.width: atBottom ? 1 : 0
        border.color: Theme.tertiary
        Accessible.role: Accessible.AlertMessage
        Accessible.name: titleText.text + ": " + messageText.text
        Behavior on y { NumberAnimation { duration: 220; easing.type: Easing.OutCubic } }
        Column {
            id: column
            x: 16; y: 12
            width: parent.width - 32
            spacing: 2
            Text { id: titleText; objectName: "messageTitle"; color: card.textColor; font.bold: true; font.pixelSize: 15; width: parent.width; elide: Text.ElideRight }
            Text { id: messageText; objectName: "messageText"; color: card.textColor; font.pixelSize: 13; width: parent.width; wrapMode: Text.Wrap }
        }
        MouseArea { anchors.fill: parent; onClicked: hideTimer.triggered() }
    }
}
