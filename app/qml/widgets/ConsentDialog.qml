pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Velmora.Core

// The first-run privacy consent (shown through DialogHost; the answer is
// whether the user agreed). Its texts are shown as written. It cannot be
// dismissed beside it; "Agree" stores the consent, "Disagree" nothing.
DialogFrame {
    id: root
    objectName: "consentDialog"
    property var request: null
    closePolicy: Popup.NoAutoClose
    width: Math.min(parent ? parent.width - 40 : 380, 400)
    height: Math.min(parent ? parent.height - 48 : 640, content.implicitHeight + 48)
    padding: 24

    function agree() {
        Store.setIsIntro()
        if (request)
            request.finish(true)
        close()
    }
    function disagree() {
        if (request)
            request.finish(false)
        close()
    }

    Flickable {
        id: flick
        anchors.fill: parent
        Accessible.role: Accessible.Dialog
        Accessible.name: "We value your privacy"
        contentHeight: content.implicitHeight
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar { policy: flick.contentHeight > flick.height ? ScrollBar.AsNeeded : ScrollBar.AlwaysOff }

        ColumnLayout {
            id: content
            width: flick.width
            spacing: 0

            Rectangle {
                Layout.alignment: Qt.AlignHCenter
                width: 60; height: 60; radius: 30
                color: Theme.infoTint
                AppIcon { anchors.centerIn: parent; name: "vpn_lock"; size: 30; color: Theme.info }
            }
            Text {
                Layout.fillWidth: true
                Layout.topMargin: 16
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                text: "We value your privacy"
                font.pixelSize: 16
                font.weight: Font.DemiBold
                color: Theme.textPrimary
            }
            Text {
                Layout.fillWidth: true
                Layout.topMargin: 14
                wrapMode: Text.Wrap
                text: "Velmora VPN may collect limited data such as:"
                font.pixelSize: 14
                color: Theme.textPrimary
            }
            Repeater {
                model: [
                    { icon: "schedule", text: "Connection duration and selected server location" },
                    { icon: "report", text: "App crash logs and error reports" },
                    { icon: "person_outline", text: "Signing up allows you to access your subscription on multiple devices" }
                ]
                RowLayout {
                    required property var modelData
                    Layout.fillWidth: true
                    Layout.topMargin: 10
                    spacing: 10
                    AppIcon { name: modelData.icon; size: 20; color: Theme.brandGold; Layout.alignment: Qt.AlignTop }
                    Text {
                        Layout.fillWidth: true
                        wrapMode: Text.Wrap
                        text: modelData.text
                        font.pixelSize: 13
                        color: Theme.textPrimary
                    }
                }
            }
            Text {
                Layout.fillWidth: true
                Layout.topMargin: 14
                wrapMode: Text.Wrap
                text: "We do not log your browsing activity or personal identity. This data is used only to maintain and improve the service."
                font.pixelSize: 12
                color: Theme.textSecondary
            }
            Text {
                Layout.fillWidth: true
                Layout.topMargin: 8
                wrapMode: Text.Wrap
                text: "By tapping 'Agree', you consent to the above data being collected and processed."
                font.pixelSize: 12
                color: Theme.textSecondary
            }
            Rectangle { Layout.fillWidth: true; Layout.topMargin: 14; height: 1; color: Theme.hairline }
            AppButton {
                id: agreeButton
                objectName: "agreeButton"
                Layout.fillWidth: true
                text: "Agree"
                buttonColor: Theme.brandGold
                textColor: "white"
                onClicked: root.agree()
            }
            AppButton {
                objectName: "disagreeButton"
                Layout.fillWidth: true
                Layout.topMargin: -10
                text: "Disagree"
                buttonColor: Theme.secondary
                textColor: Theme.textPrimary
                onClicked: root.disagree()
            }
        }
    }
}
