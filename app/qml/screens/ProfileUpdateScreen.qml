pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Velmora
import Velmora.Core

// Name, e-mail and a new password for the signed-in account. Errors show
// only after "update" is pressed; the server checks the confirmation.
Rectangle {
    id: root
    objectName: "profileUpdateScreen"
    color: Theme.background
    readonly property AuthController auth: Controllers.authController()
    readonly property MineController mine: Controllers.mineController()
    readonly property bool _ready: name.text.length > 0 && email.text.length > 0 && password.text.length > 0
                                   && confirmation.text.length > 0
    property bool obscured: true
    property bool confirmationObscured: true

    function submit() {
        const ok = [name.validate(), email.validate(), password.validate(), confirmation.validate()].every(v => v)
        if (!ok)
            return
        auth.profileUpdate(name.text.trim(), email.text.trim(), password.text.trim(), confirmation.text.trim())
    }

    Component.onCompleted: {
        if (mine) {
            name.text = mine.userName
            email.text = mine.userEmail
        }
        name.focusInput()
    }

    ScreenAppBar {
        id: bar
        anchors.left: parent.left
        anchors.right: parent.right
        title: qsTr("profile_update")
    }

    Item { id: focusSink }
    MouseArea {
        anchors.fill: flick
        onPressed: (mouse) => { focusSink.forceActiveFocus(); mouse.accepted = false }
    }

    FocusFollower { flickable: flick }

    Flickable {
        id: flick
        anchors.top: bar.bottom
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        contentWidth: width
        contentHeight: column.implicitHeight + 40
        boundsBehavior: Flickable.StopAtBounds
        clip: true

        ColumnLayout {
            id: column
            width: Math.min(flick.width - 32, 560)
            x: (flick.width - width) / 2
            y: 4
            spacing: 14

            Text {
                Layout.fillWidth: true
                Layout.bottomMargin: 4
                text: qsTr("profile_update_des")
                wrapMode: Text.Wrap
                color: Theme.textSecondary
                font.pixelSize: 14
            }
            TextController {
                id: name
                objectName: "nameField"
                Layout.fillWidth: true
                hint: qsTr("name")
                errorText: qsTr("enter_your_name")
                onAccepted: email.focusInput()
            }
            TextController {
                id: email
                objectName: "emailField"
                Layout.fillWidth: true
                hint: qsTr("email")
                errorText: qsTr("enter_your_valid_email")
                inputHints: Qt.ImhEmailCharactersOnly | Qt.ImhNoAutoUppercase
                onAccepted: password.focusInput()
            }
            TextController {
                id: password
                objectName: "passwordField"
                Layout.fillWidth: true
                hint: qsTr("password")
                errorText: qsTr("enter_your_password")
                obscure: root.obscured
                trailing: PasswordToggle {
                    objectName: "passwordToggle"
                    obscured: root.obscured
                    onClicked: root.obscured = !root.obscured
                }
                onAccepted: confirmation.focusInput()
            }
            TextController {
                id: confirmation
                objectName: "confirmationField"
                Layout.fillWidth: true
                hint: qsTr("confirm_password")
                errorText: qsTr("enter_confirm_password")
                obscure: root.confirmationObscured
                trailing: PasswordToggle {
                    objectName: "confirmationToggle"
                    obscured: root.confirmationObscured
                    onClicked: root.confirmationObscured = !root.confirmationObscured
                }
                onAccepted: root.submit()
            }
            AppButton {
                objectName: "updateButton"
                Layout.fillWidth: true
                Layout.topMargin: 6
                text: qsTr("update")
                textColor: "white"
                buttonColor: root._ready ? Theme.brandGold : Theme.secondary
                onClicked: root.submit()
            }
        }
    }
}
