pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Layouts
import Velmora
import Velmora.Core

// A new password with a one-time code sent by e-mail. The code-sent flag,
// the resend countdown and the two eye flags live in the account
// controller, so a running countdown survives closing this screen.
AuthLayout {
    id: root
    objectName: "forgotPasswordScreen"
    readonly property AuthController auth: Controllers.authController()
    readonly property bool _ready: email.text.length > 0 && otp.text.length > 0 && password.text.length > 0
                                   && confirmation.text.length > 0
    readonly property bool codeSent: auth ? auth.codeSent : false

    title: qsTr("reset_password")
    subtitle: qsTr("forgot_password_des")

    function sendOtp() {
        if (codeSent)
            return
        const address = email.text.trim()
        if (address.length === 0) {
            Dialogs.showBottom(qsTr("reset_password"), qsTr("enter_your_valid_email"))
            return
        }
        auth.sendOtp(address)
    }

    function submit() {
        const ok = [email.validate(), otp.validate(), password.validate(), confirmation.validate()].every(v => v)
        if (!ok)
            return
        if (password.text.trim() !== confirmation.text.trim()) {
            Dialogs.showBottom(qsTr("reset_password"), qsTr("password_not_match"))
            return
        }
        auth.forgotAccount(email.text.trim(), otp.text.trim(), password.text.trim(), confirmation.text.trim())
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
        onAccepted: otp.focusInput()
    }
    RowLayout {
        Layout.fillWidth: true
        spacing: 10
        TextController {
            id: otp
            objectName: "otpField"
            Layout.fillWidth: true
            Layout.alignment: Qt.AlignTop
            leadingIcon: "pin"
            fillColor: Theme.background
            hint: qsTr("otp")
            errorText: qsTr("enter_your_otp")
            inputHints: Qt.ImhDigitsOnly
            validateOnEdit: true
            onAccepted: password.focusInput()
        }
        Tappable {
            id: sendCode
            objectName: "sendCodeButton"
            Layout.alignment: Qt.AlignTop
            Layout.preferredHeight: 50
            Layout.topMargin: -1
            Layout.preferredWidth: Math.max(92, sendLabel.implicitWidth + 28)
            text: sendLabel.text
            onClicked: root.sendOtp()

            Rectangle {
                anchors.fill: parent
                radius: 12
                color: Theme.tint(Theme.brandGold, 0.14)
            }
            Text {
                id: sendLabel
                objectName: "sendCodeLabel"
                anchors.centerIn: parent
                text: root.codeSent ? root.auth.countdown + "s" : qsTr("send_otp")
                color: root.codeSent ? Theme.textSecondary : Theme.accent
                font.pixelSize: 14
                font.bold: true
            }
        }
    }
    TextController {
        id: password
        objectName: "passwordField"
        Layout.fillWidth: true
        leadingIcon: "lock_outline"
        fillColor: Theme.background
        hint: qsTr("new_password")
        errorText: qsTr("enter_your_password")
        obscure: root.auth ? root.auth.hideNewPassword : true
        validateOnEdit: true
        trailing: PasswordToggle {
            objectName: "passwordToggle"
            obscured: root.auth ? root.auth.hideNewPassword : true
            onClicked: root.auth.hideNewPassword = !root.auth.hideNewPassword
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
        obscure: root.auth ? root.auth.hideConfirmation : true
        validateOnEdit: true
        trailing: PasswordToggle {
            objectName: "confirmationToggle"
            obscured: root.auth ? root.auth.hideConfirmation : true
            onClicked: root.auth.hideConfirmation = !root.auth.hideConfirmation
        }
        onAccepted: root.submit()
    }
    AppButton {
        objectName: "resetButton"
        Layout.fillWidth: true
        text: qsTr("reset_password")
        textColor: "white"
        buttonColor: root._ready ? Theme.authButtonReady : Theme.authButtonIdle
        isLoading: root.auth ? root.auth.loading : false
        onClicked: root.submit()
    }

    footer: AuthFooterLink {
        objectName: "backToLoginLink"
        link: qsTr("back_to_login")
        onClicked: Nav.pop()
    }
}
