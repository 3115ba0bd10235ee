import QtQuick
import QtQuick.Controls
import Velmora.Core

// The text field. Prefixed form (sign-in screens): set leadingIcon and
// fillColor. Plain form (profile form): leave leadingIcon empty; the fill is
// the card surface with a tertiary border. validate() shows errorText when
// the field is empty (a single blank is valid) and returns whether it passed;
// with validateOnEdit an edit that leaves the field empty shows it at once.
Item {
    id: root
    property string text
    property string hint
    property string errorText
    property string leadingIcon
    readonly property bool plain: leadingIcon.length === 0
    property color fillColor: Theme.secondary
    property bool obscure: false
    property int lines: 1
    property int inputHints: Qt.ImhNone
    property alias trailing: trailingHolder.data
    property bool showError: false
    property bool validateOnEdit: false
    readonly property Item input: lines > 1 ? area : line
    signal edited(string text)
    // Enter in a one-line field.
    signal accepted()

    function afterEdit() {
        if (showError || validateOnEdit) validate()
    }
    function focusInput() { input.forceActiveFocus(Qt.TabFocusReason) }

    function validate() {
        showError = root.text.length === 0
        return !showError
    }

    implicitWidth: 280
    implicitHeight: frame.height + (errorLabel.visible ? errorLabel.height + 6 : 0)

    Rectangle {
        id: frame
        width: root.width
        height: root.lines > 1 ? Math.max(48, area.implicitHeight) : 48
        radius: 12
        color: root.plain ? Theme.secondary : root.fillColor
        border.width: root.showError ? (root.input.activeFocus ? 1.5 : 1) : (root.input.activeFocus ? 1.5 : (root.plain ? 1 : 0))
        border.color: root.showError ? Theme.errorAccent : (root.input.activeFocus ? Theme.brandGold : (root.plain ? Theme.tertiary : "transparent"))

        AppIcon {
            id: lead
            visible: !root.plain
            name: root.leadingIcon
            size: 20
            color: Theme.textSecondary
            anchors.verticalCenter: parent.verticalCenter
            x: 14
        }

        TextArea {
            id: area
            visible: root.lines > 1
            text: root.text
            enabled: visible
            activeFocusOnTab: visible
            anchors.fill: parent
            leftPadding: 14; rightPadding: 14; topPadding: 15; bottomPadding: 15
            wrapMode: TextEdit.Wrap
            color: Theme.textPrimary
            placeholderText: root.hint
            placeholderTextColor: Theme.textSecondary
            font.pixelSize: 14
            font.weight: Font.Medium
            background: null
            Accessible.name: root.hint
            Accessible.description: root.showError ? root.errorText : ""
            onTextChanged: if (visible && text !== root.text) { root.text = text; root.edited(text); root.afterEdit() }
        }
        TextField {
            id: line
            visible: root.lines <= 1
            enabled: visible
            anchors.fill: parent
            leftPadding: root.plain ? 14 : 14 + 20 + 10
            rightPadding: 14 + trailingHolder.width
            topPadding: 15; bottomPadding: 15
            text: root.text
            echoMode: root.obscure ? TextInput.Password : TextInput.Normal
            inputMethodHints: root.inputHints
            color: Theme.textPrimary
            placeholderText: root.hint
            placeholderTextColor: Theme.textSecondary
            font.pixelSize: 14
            font.weight: Font.Medium
            background: null
            activeFocusOnTab: visible
            Accessible.name: root.hint
            // Qt gives password fields no accessible name, so a hidden field
            // tells readers what it is in its description.
            Accessible.description: root.showError ? root.errorText : (root.obscure ? root.hint : "")
            Accessible.passwordEdit: root.obscure
            onTextEdited: { root.text = text; root.edited(text); root.afterEdit() }
            onAccepted: root.accepted()
        }
        Item {
            id: trailingHolder
            anchors.right: parent.right
            anchors.rightMargin: 8
            anchors.verticalCenter: parent.verticalCenter
            width: childrenRect.width
            height: childrenRect.height
        }
    }
    Text {
        id: errorLabel
        objectName: "errorLabel"
        visible: root.showError
        anchors.top: frame.bottom
        anchors.topMargin: 6
        x: 14
        text: root.errorText
        color: Theme.errorAccent
        font.pixelSize: 12
    }
}
