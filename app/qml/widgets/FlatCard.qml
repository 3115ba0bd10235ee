import QtQuick
import Velmora.Core

// A surface with curved corners and the card shadow. With `tappable` the
// whole card shows a ripple and emits tapped().
Item {
    id: root
    default property alias content: inner.data
    property real padding: 16
    property real margin: 0
    property real radius: 18
    property color fillColor: Theme.secondary
    property color borderColor: "transparent"
    property bool tappable: false
    signal tapped()

    activeFocusOnTab: tappable
    Accessible.role: tappable ? Accessible.Button : Accessible.Pane
    Accessible.onPressAction: if (tappable) root.tapped()
    Keys.onReturnPressed: if (tappable) root.tapped()
    Keys.onEnterPressed: if (tappable) root.tapped()
    Keys.onSpacePressed: if (tappable) root.tapped()

    implicitWidth: inner.childrenRect.width + 2 * (padding + margin)
    implicitHeight: inner.childrenRect.height + 2 * (padding + margin)

    Shadows { source: surface; shadows: Theme.cardShadow }

    Rectangle {
        id: surface
        anchors.fill: parent
        anchors.margins: root.margin
        radius: root.radius
        color: root.fillColor
        border.width: root.borderColor.a > 0 ? 1.5 : 0
        border.color: root.borderColor
        clip: true

        Rectangle {
            id: ripple
            property real cx: 0
            property real cy: 0
            width: 0; height: width; radius: width / 2
            x: cx - width / 2; y: cy - height / 2
            color: Theme.withAlpha(Theme.textPrimary, 0.08)
            opacity: 0
            ParallelAnimation {
                id: rippleAnim
                NumberAnimation { target: ripple; property: "width"; from: 0; to: surface.width * 2.2; duration: 380; easing.type: Easing.OutCubic }
                NumberAnimation { target: ripple; property: "opacity"; from: 1; to: 0; duration: 420 }
            }
        }

        // Under the content, so controls inside the card take their own clicks.
        MouseArea {
            anchors.fill: parent
            enabled: root.tappable
            cursorShape: root.tappable ? Qt.PointingHandCursor : Qt.ArrowCursor
            onPressed: (m) => { ripple.cx = m.x; ripple.cy = m.y; rippleAnim.restart() }
            onClicked: root.tapped()
        }

        Item {
            id: inner
            anchors.fill: parent
            anchors.margins: root.padding
        }

        Rectangle {
            anchors.fill: parent
            radius: parent.radius
            color: "transparent"
            border.width: 2
            border.color: Theme.brandGold
            visible: root.activeFocus
        }

    }
}
