pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Templates as T
import Velmora.Core

// Anything the user taps. A click on its `face` (Qt Quick's AbstractButton
// under the content, `reach` beyond the face's edges), Space, Enter or Return
// while it has keyboard focus, and a screen reader's press action each emit
// clicked() once. To screen readers it is a button named by its text unless
// it declares another role (the item, not the AbstractButton, carries the
// role: Qt 6.4's controls keep their own). The gold ring marks keyboard focus
// `ringPad` outside the face; `focusRing: false` leaves the mark to the face
// itself. While not `interactive` it takes neither focus, clicks nor presses.
Item {
    id: root
    property string text
    property bool interactive: true
    // A direct child (or the item itself) that takes the clicks and the ring.
    property Item face: root
    property real reach: 0
    property bool focusRing: true
    property real ringPad: 0
    property real ringRadius: 12
    property real ringWidth: 2
    property color ringColor: Theme.brandGold
    readonly property alias pressed: button.pressed
    readonly property alias hovered: button.hovered
    // Where the last press was, on the face.
    readonly property alias pressX: button.pressX
    readonly property alias pressY: button.pressY
    signal clicked()

    // Tab reaches it; a click does not move the focus (nor show the ring).
    activeFocusOnTab: interactive
    Accessible.role: Accessible.Button
    Accessible.name: text
    Accessible.focusable: interactive
    Accessible.onPressAction: press()
    Keys.onSpacePressed: press()
    Keys.onReturnPressed: press()
    Keys.onEnterPressed: press()

    function press() {
        if (interactive)
            clicked()
    }

    T.AbstractButton {
        id: button
        readonly property bool own: root.face === root
        x: (own ? 0 : root.face.x) - root.reach
        y: (own ? 0 : root.face.y) - root.reach
        width: root.face.width + 2 * root.reach
        height: root.face.height + 2 * root.reach
        enabled: root.interactive
        hoverEnabled: true
        focusPolicy: Qt.NoFocus
        Accessible.ignored: true
        onClicked: root.clicked()
        HoverHandler { cursorShape: Qt.PointingHandCursor }
    }

    Rectangle {
        readonly property bool own: root.face === root
        x: (own ? 0 : root.face.x) - root.ringPad
        y: (own ? 0 : root.face.y) - root.ringPad
        width: root.face.width + 2 * root.ringPad
        height: root.face.height + 2 * root.ringPad
        z: 10
        radius: root.ringRadius
        color: "transparent"
        border.width: root.ringWidth
        border.color: root.ringColor
        visible: root.focusRing && root.activeFocus
    }
}
