import QtQuick
import QtQuick.Layouts
import Velmora.Core

// One traffic figure of the connection panel.
RowLayout {
    id: root
    property string icon
    property color iconColor: Theme.accent
    property string label
    property string value
    spacing: 10
    Accessible.role: Accessible.StaticText
    Accessible.name: label + " " + value
    IconChip { icon: root.icon; iconColor: root.iconColor; size: 34; circle: true }
    ColumnLayout {
        Layout.fillWidth: true
        spacing: 1
        Text { text: root.label; font.pixelSize: 12; color: Theme.textSecondary; Layout.fillWidth: true; elide: Text.ElideRight }
        Text {
            objectName: "trafficValue"
            text: root.value
            font.pixelSize: 16
            font.bold: true
            color: Theme.textPrimary
            Layout.fillWidth: true
            elide: Text.ElideRight
        }
    }
}
