pragma ComponentBehavior: Bound
import QtQuick
import Velmora
import Velmora.Core

// Signing out, in red, after a question.
FlatCard {
    id: root
    signal confirmed()
    padding: 4

    MenuTile {
        objectName: "logoutEntry"
        width: parent.width
        iconName: "logout"
        tint: Theme.errorAccent
        titleColor: Theme.errorAccent
        chevron: false
        title: qsTr("logout")
        onClicked: logoutAlert.open()
    }

    ConfirmAlert {
        id: logoutAlert
        objectName: "logoutAlert"
        title: qsTr("confirm_logout")
        text: qsTr("logout_sure")
        cancelText: qsTr("no")
        confirmText: qsTr("yes")
        destructive: true
        onConfirmed: root.confirmed()
    }
}
