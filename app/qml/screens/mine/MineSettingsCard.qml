pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Layouts
import Velmora
import Velmora.Core

// The settings: the account (or signing in), the language and the
// appearance, each of the last two chosen in its own dialog.
FlatCard {
    id: root
    property bool signedIn: false
    padding: 4

    ColumnLayout {
        width: parent.width
        spacing: 0
        MenuTile {
            objectName: "accountEntry"
            Layout.fillWidth: true
            iconName: "account_circle"
            tint: Theme.blue
            title: qsTr("my_account")
            onClicked: Nav.push(root.signedIn ? AppScreen.Account : AppScreen.SignIn)
        }
        MenuTile {
            objectName: "languageEntry"
            Layout.fillWidth: true
            divider: true
            iconName: "translate"
            tint: Theme.amber
            title: qsTr("language")
            subtitle: (Lang.languages.find(l => l.code === Lang.locale) || { name: "" }).name
            onClicked: languageDialog.open()
        }
        MenuTile {
            objectName: "themeEntry"
            Layout.fillWidth: true
            divider: true
            iconName: Theme.darkMode ? "dark_mode" : "light_mode"
            tint: Theme.indigo
            title: qsTr("theme_mode")
            subtitle: Theme.darkMode ? qsTr("dark_mode") : qsTr("light_mode")
            onClicked: themeDialog.open()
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
}
