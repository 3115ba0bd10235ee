pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Layouts
import Velmora
import Velmora.Core

// The quick actions: the connection report and sharing the app, two cards
// side by side.
RowLayout {
    id: root
    required property MineController mine
    spacing: 12

    component Action: FlatCard {
        id: action
        property string iconName
        property color tint
        property string label
        Layout.fillWidth: true
        Layout.preferredWidth: 1
        padding: 14
        tappable: true
        text: qsTr(label)
        ColumnLayout {
            width: parent.width
            spacing: 8
            IconChip { Layout.alignment: Qt.AlignHCenter; icon: action.iconName; iconColor: action.tint; size: 44; circle: true }
            Text {
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                text: action.text
                elide: Text.ElideRight
                maximumLineCount: 1
                color: Theme.textPrimary
                font.pixelSize: 13
                font.weight: Font.DemiBold
            }
        }
    }

    Action {
        objectName: "reportAction"
        iconName: "assessment"
        tint: Theme.teal
        label: "connection_report"
        onClicked: Nav.push(AppScreen.NetworkTest)
    }
    Action {
        objectName: "shareAction"
        iconName: "share"
        tint: Theme.pink
        label: "share"
        onClicked: root.mine.share()
    }
}
