pragma ComponentBehavior: Bound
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

            MineProfileCard {
                objectName: "profileCard"
                Layout.fillWidth: true
                Layout.preferredHeight: 104
                mine: root.mine
                onClicked: Nav.push(root.signedIn ? AppScreen.Account : AppScreen.SignIn)
            }

            MineUsageCard {
                Layout.fillWidth: true
                mine: root.mine
            }

            SectionTitle { text: qsTr("quick_actions"); Layout.topMargin: 4 }
            MineQuickActions {
                Layout.fillWidth: true
                mine: root.mine
            }

            SectionTitle { text: qsTr("settings_section"); Layout.topMargin: 4 }
            MineSettingsCard {
                Layout.fillWidth: true
                signedIn: root.signedIn
            }

            SectionTitle { text: qsTr("about_section"); Layout.topMargin: 4 }
            MineAboutCard {
                Layout.fillWidth: true
                mine: root.mine
            }

            MineLogoutCard {
                objectName: "logoutCard"
                visible: root.signedIn
                Layout.fillWidth: true
                Layout.topMargin: 4
                onConfirmed: Controllers.authController().logout()
            }
        }
    }
}
