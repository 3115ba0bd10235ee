pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Layouts
import Velmora
import Velmora.Core

// Sign-in with e-mail and password. The account controller runs the
// request, shows its outcome and, on success, starts the app over.
AuthLayout {
    id: root
    objectName: "signInScreen"
    readonly property AuthController auth: Controllers.authController()
    readonly property bool _ready: email.text.length > 0 && password.text.length > 0
    property bool obscured: true

    title: qsTr("welcome_back")
    subtitle: qsTr("sign_in_des")

    function submit() {
        const ok = [email.validate(), password.validate()].every(v => v)
        if (!ok)
            return
        auth.login(email.text.trim(), password.text)
    }

    Component.onCompleted: email.focusInput()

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
        onAccepted: root.submit()
    }
    AuthFooterLink {
        objectName: "forgotLink"
        Layout.alignment: Qt.AlignRight
        link: qsTr("forgot_password?")
        onClicked: Nav.push(AppScreen.ForgotPassword)
    }
    AppButton {
        objectName: "signInButton"
        Layout.fillWidth: true
        text: qsTr("sign_in")
        textColor: "white"
        buttonColor: root._ready ? Theme.authButtonReady : Theme.authButtonIdle
        isLoading: root.auth ? root.auth.loading : false
        onClicked: root.submit()
    }

    footer: AuthFooterLink {
        objectName: "registerLink"
        lead: qsTr("dont_have_an_account?")
        link: qsTr("register")
        onClicked: Nav.push(AppScreen.SignUp)
    }
}
