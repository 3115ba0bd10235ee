import QtQuick
import Velmora.Core

// Shows the messages of Dialogs one at a time at the top of the window.
Item {
    id: root
    property var queue: []
    property bool showing: false
    property int shownMs: 3000
    anchors.left: parent.left
    anchors.right: parent.right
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
        function onMessageRequested(kind, title, message) { root.show(kind, title, message) }
    }
    Timer { id: hideTimer; interval: root.shownMs; onTriggered: { root.showing = false; gapTimer.restart() } }
    Timer { id: gapTimer; interval: 300; onTriggered: root.next() }

    Rectangle {
        id: card
        objectName: "messageBar"
        property string kind: "error"
        x: 12
        width: root.width - 24
        y: root.showing ? 12 : -height - 12
        visible: y > -height - 12
        height: column.implicitHeight + 24
        radius: 12
        color: kind === "error" ? Theme.withAlpha(Theme.errorAccent, 0.9) : Theme.withAlpha("#323846", 0.92)
        Behavior on y { NumberAnimation { duration: 220; easing.type: Easing.OutCubic } }
        Column {
            id: column
            x: 16; y: 12
            width: parent.width - 32
            spacing: 2
            Text { id: titleText; objectName: "messageTitle"; color: "white"; font.bold: true; font.pixelSize: 15; width: parent.width; elide: Text.ElideRight }
            Text { id: messageText; objectName: "messageText"; color: "white"; font.pixelSize: 13; width: parent.width; wrapMode: Text.Wrap }
        }
        MouseArea { anchors.fill: parent; onClicked: hideTimer.triggered() }
    }
}
