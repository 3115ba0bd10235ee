import QtQuick

// Keeps the keyboard focus in view: when focus moves (Tab, a field focusing
// itself) to an item inside `flickable`, the page scrolls just enough to show
// that item with `margin` around it. Mouse flicking is left alone.
Item {
    id: root
    required property Flickable flickable
    property real margin: 24
    readonly property Item focused: Window.activeFocusItem

    onFocusedChanged: Qt.callLater(root.reveal)

    function inside(item) {
        for (let p = item; p; p = p.parent)
            if (p === flickable.contentItem) return true
        return false
    }

    function reveal() {
        const item = root.focused
        if (!item || !flickable.visible || !inside(item)) return
        const r = item.mapToItem(flickable.contentItem, 0, 0, item.width, item.height)
        const top = flickable.originY
        const bottom = Math.max(top, top + flickable.contentHeight - flickable.height)
        let y = flickable.contentY
        if (r.y - margin < y)
            y = r.y - margin
        else if (r.y + r.height + margin > y + flickable.height)
            y = Math.min(r.y - margin, r.y + r.height + margin - flickable.height)
        y = Math.max(top, Math.min(bottom, y))
        if (Math.abs(y - flickable.contentY) < 0.5) return
        scroll.to = y
        scroll.restart()
    }

    NumberAnimation {
        id: scroll
        target: root.flickable
        property: "contentY"
        duration: 180
        easing.type: Easing.OutCubic
    }
}
