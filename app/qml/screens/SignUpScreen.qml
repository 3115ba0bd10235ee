pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Layouts
import Velmora
import Velmora.Core

// A new account: name, e-mail, password and its confirmation. The two
// passwords must match as typed; what is sent is trimmed.
AuthLayout {
    id: root
    objectName: "signUpScreen"
    readonly property AuthController auth: Controllers.authController()
    readonly property bool _ready: name.text.length > 0 && email.text.length > 0 && password.text.length > 0
                                   && confirmation.text.length > 0
    property bool obscured: true
    property bool confirmationObscured: true

    title: qsTr("create_account")
    subtitle: qsTr("create_account_des")

    function submit() {
        const ok = [name.validate(), email.validate(), password.validate(), confirmation.validate()].every(v => v)
        if (!ok)
            return
        if (password.text !== confirmation.text) {
            Dialogs.showBottom(qsTr("register"), qsTr("password_not_match"))
            return
        }
        auth.registerUser(name.text.trim(), email.text.trim(), password.text.trim(), confirmation.text.trim())
    }

    Component.onCompleted: name.focusInput()

    TextController {
        id: name
        objectName: "nameField"
        Layout.fillWidth: true
        leadingIcon: "person_outline"
        fillColor: Theme.background
        hint: qsTr("name")
        errorText: qsTr("enter_your_name")
        validateOnEdit: true
        onAccepted: email.focusInput()
    }
    TextController {
        id: email
        objectName: "emailField"
        Layout.fillWidth: true
        leadingIcon: "mail_outline"
        fillColor: Theme.background
        hint: qsTr("email")
        errorText: qsTr("enter_your_valid_email")
        inputHints: Qt.ImhEmailCharactersOnly | Qt.ImhNoAutoUppercase
        validateOnEdit: true
        onAccepted: password.focusInput()
    }
    TextController {
        id: password
        objectName: "passwordField"
        Layout.fillWidth: true
        leadingIcon: "lock_outline"
        fillColor: Theme.background
        hint: qsTr("password")
        errorText: qsTr("enter_your_password")
        obscure: root.obscured
        validateOnEdit: true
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
        leadingIcon: "lock_reset"
        fillColor: Theme.background
        hint: qsTr("confirm_password")
        errorText: qsTr("enter_confirm_password")
        obscure: root.confirmationObscured
        validateOnEdit: true
        trailing: PasswordToggle {
            objectName: "confirmationToggle"
            obscured: root.confirmationObscured
            onClicked: root.confirmationObscured = !root.confirmationObscured
        }
        onAccepted: root.submit()
    }
    AppButton {
        objectName: "registerButton"
        Layout.fillWidth: true
        text: qsTr("register")
        textColor: "white"
        buttonColor: root._ready ? Theme.authButtonReady : Theme.authButtonIdle
        isLoading: root.auth ? root.auth.loading : false
        onClicked: root.submit()
    }

    footer: AuthFooterLink {
        objectName: "loginLink"
        lead: qsTr("already_have_an_account? ")
        link: qsTr("login")
        onClicked: Nav.pop()
    }
}
