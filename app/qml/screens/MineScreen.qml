import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Velmora
import Velmora.Core

// The Me tab: who is signed in, the usage totals, quick actions, settings
// (account, language, appearance), the about links and sign-out. Everything
// is read from the store through MineController and redrawn when it changes.
Rectangle {
    id: root
    objectName: "mineScreen"
    color: Theme.background
    readonly property MineController mine: Controllers.mineController()
    readonly property bool signedIn: mine ? mine.signedIn : false

    function openAccount() { Nav.push(signedIn ? AppScreen.Account : AppScreen.SignIn) }
    function openScreen(screen, props) { Nav.push(screen, props || {}) }
    function openCustomerService() {
        if (mine.chatPageUrl.length > 0)
            openScreen(AppScreen.CustomerService, { url: mine.chatPageUrl })
        else
            contactSheet.open()
    }
    function logout() { Controllers.authController().logout() }

    FocusFollower { flickable: flick }

    Flickable {
        id: flick
        objectName: "mineFlick"
        anchors.fill: parent
        contentWidth: width
        contentHeight: column.implicitHeight + 40
        boundsBehavior: Flickable.StopAtBounds
        clip: true
        ScrollBar.vertical: ScrollBar { policy: flick.contentHeight > flick.height ? ScrollBar.AsNeeded : ScrollBar.AlwaysOff }

        ColumnLayout {
            id: column
            width: Math.min(flick.width - 32, 560)
            x: (flick.width - width) / 2
            y: 12
            spacing: 14

            Text {
                objectName: "mineTitle"
                Layout.topMargin: 8
                text: qsTr("nav_mine")
                color: Theme.textPrimary
                font.pixelSize: 26
                font.bold: true
                Accessible.role: Accessible.Heading
                Accessible.name: text
            }

            // Profile card: a gold card that goes where "my_account" goes.
            Item {
                id: profileCard
                objectName: "profileCard"
                Layout.fillWidth: true
                Layout.preferredHeight: 104
                activeFocusOnTab: true
                Accessible.role: Accessible.Button
                Accessible.name: profileName.text
                Accessible.description: profileLine.text
                Accessible.onPressAction: root.openAccount()
                Keys.onReturnPressed: root.openAccount()
                Keys.onEnterPressed: root.openAccount()
                Keys.onSpacePressed: root.openAccount()

                Shadows { source: cardFace; shadows: Theme.glow(Theme.brandGold, 18, 0.3, 6) }
                Rectangle {
                    id: cardFace
                    anchors.fill: parent
                    radius: 20
                    clip: true
                    gradient: Gradient {
                        orientation: Gradient.Horizontal
                        GradientStop { position: 0; color: "#E2B43A" }
                        GradientStop { position: 1; color: "#C48F14" }
                    }
                    border.width: profileCard.activeFocus ? 2 : 0
                    border.color: Theme.textPrimary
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
                                visible: parent.picture && ready
                                source: parent.picture ? root.mine.userImage : ""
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
                                color: "#A2750B"
                                font.pixelSize: 13
                                font.bold: true
                            }
                        }
                    }
                    MouseArea {
                        anchors.fill: parent
                        cursorShape: Qt.PointingHandCursor
                        onClicked: root.openAccount()
                    }
                }
            }

            // Usage totals.
            FlatCard {
                Layout.fillWidth: true
                padding: 14
                RowLayout {
                    width: parent.width
                    spacing: 0
                    Repeater {
                        model: [
                            { icon: "schedule", label: "stat_time", name: "statTime" },
                            { icon: "data_usage", label: "stat_data", name: "statData" },
                            { icon: "dns", label: "stat_server", name: "statServer" }
                        ]
                        Item {
                            id: cell
                            required property int index
                            required property var modelData
                            readonly property string value: index === 0 ? root.mine.connectedTime
                                                          : index === 1 ? root.mine.dataUsed
                                                          : (root.mine.serverCode.length > 0 ? root.mine.serverCode : "--")
                            Layout.fillWidth: true
                            Layout.preferredWidth: 1
                            implicitHeight: cellColumn.implicitHeight + 8
                            Accessible.role: Accessible.StaticText
                            Accessible.name: qsTr(modelData.label) + ": " + value
                            Rectangle {
                                visible: cell.index > 0
                                width: 1
                                height: parent.height - 12
                                anchors.verticalCenter: parent.verticalCenter
                                color: Theme.hairline
                            }
                            ColumnLayout {
                                id: cellColumn
                                anchors.centerIn: parent
                                width: parent.width - 12
                                spacing: 4
                                Item {
                                    Layout.alignment: Qt.AlignHCenter
                                    Layout.preferredWidth: 22
                                    Layout.preferredHeight: 22
                                    readonly property bool flag: cell.index === 2 && root.mine.serverCode.length > 0
                                    AppIcon { visible: !parent.flag; anchors.centerIn: parent; name: cell.modelData.icon; size: 22; color: Theme.accent }
                                    FlagCircle {
                                        objectName: "serverFlag"
                                        visible: parent.flag
                                        code: parent.flag ? root.mine.serverCode : ""
                                        size: 22
                                    }
                                }
                                Text {
                                    objectName: cell.modelData.name
                                    Layout.fillWidth: true
                                    horizontalAlignment: Text.AlignHCenter
                                    text: cell.value
                                    elide: Text.ElideRight
                                    color: Theme.textPrimary
                                    font.pixelSize: 16
                                    font.bold: true
                                }
                                Text {
                                    Layout.fillWidth: true
                                    horizontalAlignment: Text.AlignHCenter
                                    text: qsTr(cell.modelData.label)
                                    elide: Text.ElideRight
                                    color: Theme.textSecondary
                                    font.pixelSize: 12
                                }
                            }
                        }
                    }
                }
            }

            SectionTitle { text: qsTr("quick_actions"); Layout.topMargin: 4 }
            RowLayout {
                Layout.fillWidth: true
                spacing: 12
                Repeater {
                    model: [
                        { label: "connection_report", icon: "assessment", color: "#14B8A6", name: "reportAction" },
                        { label: "share", icon: "share", color: "#EC4899", name: "shareAction" }
                    ]
                    FlatCard {
                        id: action
                        required property int index
                        required property var modelData
                        objectName: modelData.name
                        Layout.fillWidth: true
                        Layout.preferredWidth: 1
                        padding: 14
                        tappable: true
                        Accessible.name: qsTr(modelData.label)
                        onTapped: {
                            if (index === 0) root.openScreen(AppScreen.NetworkTest)
                            else root.mine.share()
                        }
                        ColumnLayout {
                            width: parent.width
                            spacing: 8
                            IconChip { Layout.alignment: Qt.AlignHCenter; icon: action.modelData.icon; iconColor: action.modelData.color; size: 44; circle: true }
                            Text {
                                Layout.fillWidth: true
                                horizontalAlignment: Text.AlignHCenter
                                text: qsTr(action.modelData.label)
                                elide: Text.ElideRight
                                maximumLineCount: 1
                                color: Theme.textPrimary
                                font.pixelSize: 13
                                font.weight: Font.DemiBold
                            }
                        }
                    }
                }
            }

            SectionTitle { text: qsTr("settings_section"); Layout.topMargin: 4 }
            FlatCard {
                Layout.fillWidth: true
                padding: 4
                ColumnLayout {
                    width: parent.width
                    spacing: 0
                    MenuTile {
                        objectName: "accountEntry"
                        Layout.fillWidth: true
                        icon: "account_circle"
                        tint: "#3B82F6"
                        title: qsTr("my_account")
                        onTapped: root.openAccount()
                    }
                    MenuTile {
                        objectName: "languageEntry"
                        Layout.fillWidth: true
                        divider: true
                        icon: "translate"
                        tint: "#F59E0B"
                        title: qsTr("language")
                        subtitle: (Lang.languages.find(l => l.code === Lang.locale) || { name: "" }).name
                        onTapped: languageDialog.open()
                    }
                    MenuTile {
                        objectName: "themeEntry"
                        Layout.fillWidth: true
                        divider: true
                        icon: Theme.darkMode ? "dark_mode" : "light_mode"
                        tint: "#6366F1"
                        title: qsTr("theme_mode")
                        subtitle: Theme.darkMode ? qsTr("dark_mode") : qsTr("light_mode")
                        onTapped: themeDialog.open()
                    }
                }
            }

            SectionTitle { text: qsTr("about_section"); Layout.topMargin: 4 }
            FlatCard {
                Layout.fillWidth: true
                padding: 4
                ColumnLayout {
                    width: parent.width
                    spacing: 0
                    MenuTile {
                        objectName: "termsEntry"
                        Layout.fillWidth: true
                        icon: "description"
                        tint: "#64748B"
                        title: qsTr("terms_&_policy")
                        onTapped: root.mine.openTerms()
                    }
                    MenuTile {
                        objectName: "contactEntry"
                        Layout.fillWidth: true
                        divider: true
                        icon: "support_agent"
                        tint: "#06B6D4"
                        title: qsTr("contact_support")
                        onTapped: root.openCustomerService()
                    }
                }
            }

            FlatCard {
                objectName: "logoutCard"
                visible: root.signedIn
                Layout.fillWidth: true
                Layout.topMargin: 4
                padding: 4
                MenuTile {
                    objectName: "logoutEntry"
                    width: parent.width
                    icon: "logout"
                    tint: Theme.errorAccent
                    titleColor: Theme.errorAccent
                    chevron: false
                    title: qsTr("logout")
                    onTapped: logoutAlert.open()
                }
            }
        }
    }

    ChoiceDialog {
        id: languageDialog
        objectName: "languageDialog"
        title: qsTr("language")
        entries: Lang.languages.map(l => ({ text: l.name, checked: l.code === Lang.locale }))
        onChosen: (index) => Lang.changeLocale(Lang.languages[index].code)
    }

    ChoiceDialog {
        id: themeDialog
        objectName: "themeDialog"
        title: qsTr("theme_mode")
        entries: [
            { text: qsTr("light_mode"), icon: "light_mode", checked: !Theme.darkMode },
            { text: qsTr("dark_mode"), icon: "dark_mode", checked: Theme.darkMode }
        ]
        onChosen: (index) => { if ((index === 1) !== Theme.darkMode) Theme.setDarkMode(index === 1) }
    }

    ConfirmAlert {
        id: logoutAlert
        objectName: "logoutAlert"
        title: qsTr("confirm_logout")
        text: qsTr("logout_sure")
        cancelText: qsTr("no")
        confirmText: qsTr("yes")
        destructive: true
        onConfirmed: root.logout()
    }

    BottomSheet {
        id: contactSheet
        objectName: "contactSheet"
        Repeater {
            model: root.mine ? root.mine.contactOptions : []
            MenuTile {
                required property var modelData
                objectName: "contact_" + modelData.kind
                x: 12
                width: contactSheet.width - 24
                icon: modelData.icon
                tint: "#06B6D4"
                title: modelData.label
                chevron: false
                onTapped: {
                    contactSheet.close()
                    root.mine.contact(modelData.kind)
                }
            }
        }
        Item { width: 1; height: 16 }
    }
}
