import QtQuick
import Velmora.Core

// Shows DialogHost's current request: makes its component with the request's
// parameters and `request`, opens it, and destroys it once answered. A dialog
// that closes without answering answers with nothing.
Item {
    id: root
    anchors.fill: parent
    property var shown: null
    property var shownRequest: null
    property var shownClosed: null

    function _take() {
        const request = DialogHost.current
        if (request === shownRequest)
            return
        _drop()
        if (!request)
            return
        const component = Qt.createComponent(request.url)
        if (component.status !== Component.Ready) {
            console.warn("dialog failed to load:", request.component, component.errorString())
            request.finish(undefined)
            return
        }
        const props = Object.assign({}, request.params)
        props.request = request
        const item = component.createObject(root, props)
        if (!item) {
            console.warn("dialog failed to start:", request.component)
            request.finish(undefined)
            return
        }
        shown = item
        shownRequest = request
        if (item.closed !== undefined) {
            shownClosed = function() { if (!request.finished) request.finish(undefined) }
            item.closed.connect(shownClosed)
        }
        if (typeof item.open === "function")
            item.open()
    }
    function _drop() {
        if (shown) {
            // Dropped once its request is answered (and soon deleted): the
            // closing dialog no longer answers it.
            if (shownClosed)
                shown.closed.disconnect(shownClosed)
            if (typeof shown.close === "function")
                shown.close()
            shown.destroy()
        }
        shown = null
        shownRequest = null
        shownClosed = null
    }

    Connections {
        target: DialogHost
        function onCurrentChanged() { root._take() }
    }
    Component.onCompleted: _take()
}
