import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Velmora
import Velmora.Core

// The account's identity and this device; from here the profile form and
// sign-out.
Rectangle {
    id: root
    objectName: "accountScreen"
    color: Theme.background
    readonly property MineController mine: Controllers.mineController()
    readonly property bool signedIn: mine ? mine.signedIn : false
    property string deviceLine: " - "

    Component.onCompleted: if (mine) deviceLine = mine.deviceLine()

    ScreenAppBar {
        id: bar
        anchors.left: parent.left
        anchors.right: parent.right
        title: qsTr("my_account")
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
            y: 8
            spacing: 14

            FlatCard {
                objectName: "authCard"
                Layout.fillWidth: true
                padding: 22
                ColumnLayout {
                    width: parent.width
                    spacing: 8
                    Rectangle {
                        objectName: "accountAvatar"
                        Layout.alignment: Qt.AlignHCenter
                        width: 104; height: 104; radius: 52
                        color: Theme.tint(Theme.brandGold, 0.25)
                        readonly property bool picture: root.signedIn && root.mine.hasImage
                        Rectangle {
                            anchors.centerIn: parent
                            width: 92; height: 92; radius: 46
                            color: Theme.brandGold
                            visible: !photo.visible
                            AppIcon { anchors.centerIn: parent; name: "person"; size: 52; color: "white" }
                        }
                        RoundImage {
                            id: photo
                            anchors.centerIn: parent
                            width: 92; height: 92
                            visible: parent.picture && ready
                            source: parent.picture ? root.mine.userImage : ""
                            asynchronous: true
                        }
                    }
                    Text {
                        objectName: "accountName"
                        Layout.fillWidth: true
                        Layout.topMargin: 6
                        visible: root.signedIn && text.length > 0
                        horizontalAlignment: Text.AlignHCenter
                        text: root.mine ? root.mine.userName : ""
                        elide: Text.ElideRight
                        color: Theme.textPrimary
                        font.pixelSize: 22
                        font.bold: true
                    }
                    Text {
                        objectName: "accountEmail"
                        Layout.fillWidth: true
                        visible: root.signedIn && text.length > 0
                        horizontalAlignment: Text.AlignHCenter
                        text: root.mine ? root.mine.userEmail : ""
                        elide: Text.ElideRight
                        color: Theme.textSecondary
                        font.pixelSize: 13
                    }
                    AppButton {
                        objectName: "accountSignIn"
                        visible: !root.signedIn
                        Layout.alignment: Qt.AlignHCenter
                        Layout.preferredWidth: 200
                        Layout.topMargin: 4
                        text: qsTr("sign_in")
                        textColor: "white"
                        buttonColor: Theme.brandGold
                        onClicked: Nav.push(AppScreen.SignIn)
                    }
                }
            }

            FlatCard {
                Layout.fillWidth: true
                padding: 8
                ColumnLayout {
                    width: parent.width
                    spacing: 0
                    Repeater {
                        model: [
                            { icon: "badge", title: "user_id", name: "userIdRow" },
                            { icon: "devices", title: "devices", name: "devicesRow" }
                        ]
                        Item {
                            id: row
                            required property int index
                            required property var modelData
                            // No account record reads "null" as its id; show a dash
                            // instead.
                            readonly property string userId: root.mine && root.mine.userId !== "null" ? root.mine.userId : ""
                            readonly property string value: index === 0 ? (userId.length > 0 ? userId : "-") : root.deviceLine
                            Layout.fillWidth: true
                            implicitHeight: 64
                            Accessible.role: Accessible.StaticText
                            Accessible.name: qsTr(modelData.title) + ": " + value
                            Rectangle {
                                visible: row.index > 0
                                x: 58; width: parent.width - x; height: 1
                                color: Theme.hairline
                            }
                            RowLayout {
                                anchors.fill: parent
                                anchors.leftMargin: 10
                                anchors.rightMargin: 10
                                spacing: 14
                                IconChip { icon: row.modelData.icon; iconColor: Theme.accent; size: 36; circle: true }
                                ColumnLayout {
                                    Layout.fillWidth: true
                                    spacing: 2
                                    Text {
                                        text: qsTr(row.modelData.title)
                                        color: Theme.textSecondary
                                        font.pixelSize: 12
                                    }
                                    Text {
                                        objectName: row.modelData.name
                                        Layout.fillWidth: true
                                        text: row.value
                                        elide: Text.ElideMiddle
                                        color: Theme.textPrimary
                                        font.pixelSize: 14
                                        font.weight: Font.DemiBold
                                    }
                                }
                            }
                        }
                    }
                }
            }

            AppButton {
                objectName: "profileUpdateButton"
                visible: root.signedIn
                Layout.fillWidth: true
                text: qsTr("profile_update")
                textColor: Theme.textPrimary
                buttonColor: Theme.secondary
                onClicked: Nav.push(AppScreen.ProfileUpdate)
            }
            AppButton {
                objectName: "accountLogoutButton"
                visible: root.signedIn
                Layout.fillWidth: true
                Layout.topMargin: -14
                text: qsTr("logout")
                textColor: Theme.textPrimary
                buttonColor: Theme.secondary
                onClicked: logoutAlert.open()
            }
        }
    }

    ConfirmAlert {
        id: logoutAlert
        objectName: "logoutAlert"
        title: qsTr("confirm_logout")
        text: qsTr("logout_sure")
        cancelText: qsTr("no")
        confirmText: qsTr("yes")
        onConfirmed: Controllers.authController().logout()
    }
}
