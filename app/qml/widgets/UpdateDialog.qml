pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Velmora
import Velmora.Core

// The update offer, shown through DialogHost ("UpdateDialog"). `update` is
// AppUpdate::toVariant() (version, versionCore, downloadUrl, notes,
// forceUpdate); `currentVersion` the running version. The answer: true after
// "update_later", false after "update_now" on an optional update, undefined
// when it was closed otherwise. A forced update has no "update_later",
// ignores Escape and stays open after "update_now".
DialogFrame {
    id: root
    objectName: "updateDialog"
    property var update: ({})
    property string currentVersion
    readonly property bool forced: !!(update && update.forceUpdate)
    readonly property var notes: update && update.notes ? update.notes : []
    readonly property real windowHeight: parent ? parent.height : 800
    property var request: null

    function updateNow() {
        if (!Qt.openUrlExternally(update.downloadUrl))
            return
        if (forced)
            return
        answer(false)
    }
    function later() { answer(true) }
    function answer(value) {
        if (request)
            request.finish(value)
        close()
    }

    closePolicy: forced ? Popup.NoAutoClose : Popup.CloseOnEscape
    width: Math.min(440, (parent ? parent.width : 504) - 64)
    leftPadding: 22
    rightPadding: 22
    topPadding: 24
    bottomPadding: 18
    onClosed: if (request) request.finish(undefined)

    contentItem: ColumnLayout {
        spacing: 0

        RowLayout {
            Layout.fillWidth: true
            spacing: 14
            Rectangle {
                width: 44; height: 44; radius: 14
                color: Theme.tint(Theme.brandGold, 0.16)
                AppIcon { anchors.centerIn: parent; name: "system_update"; size: 24; color: Theme.brandGold }
            }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 4
                Text {
                    objectName: "updateTitle"
                    Layout.fillWidth: true
                    text: qsTr("update_title")
                    wrapMode: Text.Wrap
                    color: Theme.textPrimary
                    font.pixelSize: 18
                    font.weight: Font.ExtraBold
                }
                Text {
                    objectName: "updateVersions"
                    Layout.fillWidth: true
                    text: "v" + root.currentVersion + "  →  v" + (root.update.versionCore || "")
                    color: Theme.textSecondary
                    font.pixelSize: 13
                }
            }
        }

        Flickable {
            id: notesList
            objectName: "updateNotes"
            Layout.fillWidth: true
            Layout.topMargin: 18
            Layout.preferredHeight: Math.min(contentHeight, root.windowHeight * 0.3)
            visible: root.notes.length > 0
            contentHeight: notesColumn.implicitHeight
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: ScrollBar { policy: notesList.contentHeight > notesList.height ? ScrollBar.AsNeeded : ScrollBar.AlwaysOff }
            Column {
                id: notesColumn
                width: notesList.width
                spacing: 6
                Repeater {
                    model: root.notes
                    Row {
                        required property string modelData
                        width: notesColumn.width
                        spacing: 10
                        FontMetrics { id: noteMetrics; font: noteText.font }
                        Rectangle {
                            // centred on the first line's letters (the extra line height sits below them)
                            y: (noteMetrics.height - height) / 2
                            width: 5; height: 5; radius: 2.5
                            color: Theme.brandGold
                        }
                        Text {
                            id: noteText
                            width: parent.width - 15
                            text: modelData
                            wrapMode: Text.Wrap
                            color: Theme.textPrimary
                            font.pixelSize: 14
                            lineHeight: 1.5
                        }
                    }
                }
            }
        }

        Tappable {
            id: updateNow
            objectName: "updateNowButton"
            Layout.fillWidth: true
            Layout.topMargin: 22
            Layout.preferredHeight: 46
            text: qsTr("update_now")
            ringRadius: 14
            ringColor: Theme.withAlpha("white", 0.7)
            onClicked: root.updateNow()
            Rectangle {
                anchors.fill: parent
                radius: 14
                color: Theme.brandGold
            }
            Text {
                anchors.centerIn: parent
                text: updateNow.text
                color: "white"
                font.pixelSize: 16
                font.bold: true
            }
        }

        Tappable {
            id: later
            objectName: "updateLaterButton"
            Layout.alignment: Qt.AlignHCenter
            Layout.topMargin: 8
            implicitWidth: laterText.implicitWidth
            implicitHeight: laterText.implicitHeight
            visible: !root.forced
            text: qsTr("update_later")
            focusRing: false
            onClicked: root.later()
            Text {
                id: laterText
                text: later.text
                color: Theme.textSecondary
                font.pixelSize: 14
                font.underline: later.activeFocus
                padding: 8
            }
        }
    }
}
