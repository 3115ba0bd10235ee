pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import Velmora.Core

// A modal sheet that slides up from the bottom edge, with top corners of
// radius 20 and a grab handle; its content stacks in a column. Escape or a
// click above it closes it.
DialogFrame {
    id: root
    default property alias content: column.data
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    anchors.centerIn: undefined
    x: 0
    y: parent ? parent.height - height : 0
    width: parent ? parent.width : 360
    height: Math.min(column.implicitHeight + 44, parent ? parent.height * 0.8 : 400)
    padding: 0
    onOpened: {
        for (let i = 0; i < column.children.length; ++i) {
            if (column.children[i].activeFocusOnTab) {
                column.children[i].forceActiveFocus(Qt.TabFocusReason)
                break
            }
        }
    }

    enter: Transition { NumberAnimation { property: "y"; from: root.parent ? root.parent.height : 800; duration: 220; easing.type: Easing.OutCubic } }
    exit: Transition { NumberAnimation { property: "y"; to: root.parent ? root.parent.height : 800; duration: 180; easing.type: Easing.InCubic } }

    background: Item {
        Rectangle {
            anchors.fill: parent
            anchors.bottomMargin: -20
            radius: 20
            color: Theme.secondary
        }
        Rectangle {
            width: 40; height: 4; radius: 2
            anchors.horizontalCenter: parent.horizontalCenter
            y: 10
            color: Theme.tertiary
        }
    }

    contentItem: Flickable {
        clip: true
        contentHeight: column.implicitHeight
        boundsBehavior: Flickable.StopAtBounds
        Column {
            id: column
            objectName: "sheetColumn"
            y: 26
            width: parent.width
        }
    }
}
