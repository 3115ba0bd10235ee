pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Velmora.Core

// A modal question with two answers. The confirming answer is drawn red
// when `destructive`. Escape answers like the cancelling one. Shown through
// DialogHost ("ConfirmAlert", {title, text, cancelText, confirmText}) it
// answers true or false.
DialogFrame {
    id: root
    property var request: null
    property string title
    property string text
    property string cancelText
    property string confirmText
    property bool destructive: false
    signal confirmed()
    signal cancelled()

    closePolicy: Popup.CloseOnEscape
    width: Math.min(parent ? parent.width - 48 : 320, 360)
    padding: 22
    bottomPadding: 12
    onOpened: cancelButton.forceActiveFocus(Qt.TabFocusReason)
    onClosed: if (!_answered) answer(false)
    property bool _answered: false
    onAboutToShow: _answered = false

    function answer(yes) {
        _answered = true
        if (request) request.finish(yes)
        close()
        if (yes) confirmed(); else cancelled()
    }

    contentItem: ColumnLayout {
        spacing: 8
        Accessible.role: Accessible.AlertMessage
        Accessible.name: root.title
        Accessible.description: root.text
        Text {
            objectName: "alertTitle"
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            text: root.title
            color: Theme.textPrimary
            font.pixelSize: 18
            font.bold: true
        }
        Text {
            objectName: "alertText"
            Layout.fillWidth: true
            Layout.bottomMargin: 6
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            text: root.text
            color: Theme.textSecondary
            font.pixelSize: 14
        }
        RowLayout {
            Layout.fillWidth: true
            spacing: 12
            AppButton {
                id: cancelButton
                objectName: "alertCancel"
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                text: root.cancelText
                textColor: Theme.textPrimary
                buttonColor: Theme.secondary
                onClicked: root.answer(false)
            }
            AppButton {
                objectName: "alertConfirm"
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                text: root.confirmText
                textColor: "white"
                buttonColor: root.destructive ? Theme.errorAccent : Theme.brandGold
                onClicked: root.answer(true)
            }
        }
    }
}
