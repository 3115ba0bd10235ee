pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Layouts
import Velmora
import Velmora.Core

// The Me tab's gold profile card: the avatar (or a person on white), the
// name and e-mail of who is signed in, or a sign-in pill.
Tappable {
    id: root
    required property MineController mine
    readonly property bool signedIn: mine ? mine.signedIn : false

    text: profileName.text
    Accessible.description: profileLine.text
    face: cardFace
    ringRadius: 20
    ringColor: Theme.textPrimary

    Shadows { source: cardFace; shadows: Theme.glow(Theme.brandGold, 18, 0.3, 6) }
    Rectangle {
        id: cardFace
        anchors.fill: parent
        radius: 20
        clip: true
        gradient: Gradient {
            orientation: Gradient.Horizontal
            GradientStop { position: 0; color: Theme.goldLight }
            GradientStop { position: 1; color: Theme.goldDeep }
        }
        // Decoration: two faint circles. The clip is square, so
        // neither may reach into a rounded corner.
        Rectangle { width: 140; height: 140; radius: 70; x: parent.width - 165; y: -70; color: Qt.rgba(1, 1, 1, 0.12) }
        Rectangle { width: 90; height: 90; radius: 45; x: parent.width - 200; y: 58; color: Qt.rgba(1, 1, 1, 0.08) }

        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: 18
            anchors.rightMargin: 18
            spacing: 14
            Item {
                id: avatar
                objectName: "profileAvatar"
                Layout.preferredWidth: 62
                Layout.preferredHeight: 62
                readonly property bool picture: root.signedIn && root.mine.userImage.length > 0
                Rectangle {
                    anchors.fill: parent
                    radius: 31
                    color: "white"
                    visible: !avatarImage.visible
                    AppIcon { anchors.centerIn: parent; name: "person"; size: 34; color: Theme.brandGold }
                }
                RoundImage {
                    id: avatarImage
                    anchors.fill: parent
                    visible: avatar.picture && ready
                    source: avatar.picture ? root.mine.userImage : ""
                    asynchronous: true
                }
            }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 4
                Text {
                    id: profileName
                    objectName: "profileName"
                    Layout.fillWidth: true
                    text: root.signedIn ? root.mine.profileTitle : qsTr("not_logged_in")
                    elide: Text.ElideRight
                    maximumLineCount: 1
                    color: "white"
                    font.pixelSize: 18
                    font.bold: true
                }
                Text {
                    id: profileLine
                    objectName: "profileLine"
                    Layout.fillWidth: true
                    text: root.signedIn ? root.mine.userEmail : qsTr("login_hint")
                    wrapMode: Text.Wrap
                    elide: Text.ElideRight
                    maximumLineCount: 2
                    color: Qt.rgba(1, 1, 1, 0.9)
                    font.pixelSize: 13
                }
            }
            AppIcon { visible: root.signedIn; name: "chevron_right"; size: 24; color: "white" }
            Rectangle {
                objectName: "signInPill"
                visible: !root.signedIn
                Layout.preferredHeight: 32
                Layout.preferredWidth: pillText.implicitWidth + 28
                radius: 16
                color: "white"
                Text {
                    id: pillText
                    anchors.centerIn: parent
                    text: qsTr("sign_in")
                    color: Theme.goldInk
                    font.pixelSize: 13
                    font.bold: true
                }
            }
        }
    }
}
