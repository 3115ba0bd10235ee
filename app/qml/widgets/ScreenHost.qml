import QtQuick
import Velmora.Core

// Holds one screen of the stack and tells Nav when it is gone, so the
// controllers it registered can be deleted.
Item {
    id: root
    property string screenName
    property var screenProps: ({})
    property int navScope: 0
    readonly property Item screen: loader.item

    Loader {
        id: loader
        anchors.fill: parent
        focus: true
        Component.onCompleted: setSource(Nav.screenUrl(root.screenName), root.screenProps || {})
        onStatusChanged: if (status === Loader.Error) console.warn("screen failed to load:", root.screenName)
    }

    Component.onDestruction: Nav.screenDestroyed(navScope)
}
