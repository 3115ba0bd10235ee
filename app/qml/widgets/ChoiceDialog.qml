pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Velmora.Core

// A modal list of choices under a title. entries: [{text, icon (optional),
// checked (optional)}]; a checked entry carries a check mark in the accent
// colour. A choice emits chosen(index) and closes the dialog; Escape or a
// click beside it closes it without a choice. Shown through DialogHost
// ("ChoiceDialog", {title, entries}) it answers with the index, or nothing.
DialogFrame {
    id: root
    property string title
    property var entries: []
    property var request: null
    signal chosen(int index)
    onClosed: if (request && !request.finished) request.finish()

    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    width: Math.min(parent ? parent.width - 48 : 320, 360)
    padding: 0
    topPadding: 20
    bottomPadding: 10
    onOpened: if (list.children.length > 0) list.children[0].forceActiveFocus(Qt.TabFocusReason)

    function choose(index) {
        if (request) request.finish(index)
        close()
        chosen(index)
    }

    contentItem: ColumnLayout {
        spacing: 6
        Text {
            objectName: "choiceTitle"
            Layout.fillWidth: true
            Layout.leftMargin: 22
            Layout.rightMargin: 22
            Layout.bottomMargin: 6
            text: root.title
            elide: Text.ElideRight
            color: Theme.textPrimary
            font.pixelSize: 18
            font.bold: true
            Accessible.role: Accessible.Heading
            Accessible.name: text
        }
        Column {
            id: list
            Layout.fillWidth: true
            Repeater {
                model: root.entries
                Tappable {
                    id: entry
                    required property int index
                    required property var modelData
                    readonly property bool marked: !!modelData.checked
                    objectName: "choice" + index
                    width: list.width
                    height: 52
                    text: modelData.text
                    focusRing: false
                    Accessible.role: Accessible.RadioButton
                    Accessible.checkable: true
                    Accessible.checked: marked
                    onClicked: root.choose(index)
                    Keys.onDownPressed: nextItemInFocusChain(true).forceActiveFocus(Qt.TabFocusReason)
                    Keys.onUpPressed: nextItemInFocusChain(false).forceActiveFocus(Qt.BacktabFocusReason)

                    Rectangle {
                        anchors.fill: parent
                        color: entry.pressed ? Theme.tint(Theme.textPrimary, 0.08)
                             : (entry.activeFocus || entry.hovered) ? Theme.tint(Theme.textPrimary, 0.04) : "transparent"
                    }

                    RowLayout {
                        anchors.fill: parent
                        anchors.leftMargin: 22
                        anchors.rightMargin: 22
                        spacing: 14
                        AppIcon {
                            visible: !!entry.modelData.icon
                            name: entry.modelData.icon || ""
                            size: 22
                            color: entry.marked ? Theme.accent : Theme.textSecondary
                        }
                        Text {
                            Layout.fillWidth: true
                            text: entry.modelData.text
                            elide: Text.ElideRight
                            color: Theme.textPrimary
                            font.pixelSize: 15
                            font.weight: entry.marked ? Font.DemiBold : Font.Normal
                        }
                        AppIcon {
                            objectName: "checkMark"
                            visible: entry.marked
                            name: "check"
                            size: 22
                            color: Theme.accent
                        }
                    }
                }
            }
        }
    }
}
