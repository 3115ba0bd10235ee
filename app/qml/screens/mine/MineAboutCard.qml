pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Layouts
import Velmora
import Velmora.Core

// The about links: the terms, and support (the chat page when there is
// one, else a sheet of the contact channels the settings give).
FlatCard {
    id: root
    required property MineController mine
    padding: 4

    function openCustomerService() {
        if (mine.chatPageUrl.length > 0)
            Nav.push(AppScreen.CustomerService, { url: mine.chatPageUrl })
        else
            contactSheet.open()
    }

    ColumnLayout {
        width: parent.width
        spacing: 0
        MenuTile {
            objectName: "termsEntry"
            Layout.fillWidth: true
            iconName: "description"
            tint: Theme.slate
            title: qsTr("terms_&_policy")
            onClicked: root.mine.openTerms()
        }
        MenuTile {
            objectName: "contactEntry"
            Layout.fillWidth: true
            divider: true
            iconName: "support_agent"
            tint: Theme.cyan
            title: qsTr("contact_support")
            onClicked: root.openCustomerService()
        }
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
                iconName: modelData.icon
                tint: Theme.cyan
                title: modelData.label
                chevron: false
                onClicked: {
                    contactSheet.close()
                    root.mine.contact(modelData.kind)
                }
            }
        }
        Item { width: 1; height: 16 }
    }
}
