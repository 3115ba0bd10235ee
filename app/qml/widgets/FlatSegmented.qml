pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import Velmora.Core

// A track split into equal segments; the selected one is a raised surface.
// Items with a hint show a help icon whose tap shows the hint for 5 s.
Rectangle {
    id: root
    property var items: []
    property var hints: []
    property int currentIndex: 0
    signal changed(int index)

    implicitWidth: 320
    implicitHeight: 46
    radius: 14
    color: Theme.segmentTrack

    readonly property real segmentWidth: items.length > 0 ? (width - 8) / items.length : 0

    Item {
        id: thumbHolder
        x: 4 + root.currentIndex * root.segmentWidth
        y: 4
        width: root.segmentWidth
        height: root.height - 8
        visible: root.items.length > 0
        Behavior on x { NumberAnimation { duration: 200; easing.type: Easing.OutCubic } }
        Shadows {
            source: thumb
            shadows: Theme.darkMode ? [] : [{ color: Qt.rgba(0, 0, 0, 20 / 255), dx: 0, dy: 2, blur: 6 }]
        }
        Rectangle {
            id: thumb
            anchors.fill: parent
            radius: 10
            color: Theme.secondary
            Behavior on color { ColorAnimation { duration: 200 } }
        }
    }

    Row {
        x: 4; y: 4
        Repeater {
            model: root.items
            Tappable {
                id: seg
                required property int index
                required property string modelData
                readonly property bool selected: index === root.currentIndex
                readonly property string hint: (root.hints && root.hints.length > index && root.hints[index]) ? root.hints[index] : ""
                width: root.segmentWidth
                height: root.height - 8
                objectName: "segment" + index
                text: modelData
                Accessible.role: Accessible.PageTab
                Accessible.checkable: true
                Accessible.checked: selected
                Accessible.description: hint
                ringRadius: 10
                onClicked: root.changed(seg.index)
                Row {
                    anchors.centerIn: parent
                    spacing: 4
                    Text {
                        anchors.verticalCenter: parent.verticalCenter
                        text: seg.modelData
                        width: Math.min(implicitWidth, seg.width - 12 - (help.visible ? 20 : 0))
                        color: seg.selected ? Theme.accent : Theme.textSecondary
                        font.pixelSize: 14
                        font.bold: seg.selected
                        elide: Text.ElideRight
                    }
                    AppIcon {
                        id: help
                        objectName: "hintIcon" + seg.index
                        visible: seg.hint.length > 0
                        anchors.verticalCenter: parent.verticalCenter
                        name: "help_outline"
                        size: 16
                        color: seg.selected ? Theme.accent : Theme.textSecondary
                        MouseArea {
                            anchors.fill: parent
                            anchors.margins: -6
                            cursorShape: Qt.PointingHandCursor
                            onClicked: tip.open()
                        }
                        ToolTip {
                            id: tip
                            objectName: "hintTip"
                            y: help.height + 6
                            timeout: 5000
                            text: seg.hint
                            contentItem: Text {
                                text: tip.text
                                color: "white"
                                wrapMode: Text.Wrap
                                font.pixelSize: 12
                            }
                            background: Rectangle { color: Qt.rgba(0, 0, 0, 0.86); radius: 6 }
                        }
                    }
                }
            }
        }
    }
}
