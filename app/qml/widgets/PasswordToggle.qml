pragma ComponentBehavior: Bound
import QtQuick
import Velmora.Core

// The eye at the end of a password field: a closed eye while `obscured`.
Tappable {
    id: root
    property bool obscured: true
    width: 36
    height: 36
    text: obscured ? qsTr("show_password") : qsTr("hide_password")
    ringRadius: width / 2

    Rectangle {
        anchors.fill: parent
        radius: width / 2
        color: root.hovered ? Theme.tint(Theme.textSecondary, 0.1) : "transparent"
    }
    AppIcon {
        objectName: "eyeIcon"
        anchors.centerIn: parent
        name: root.obscured ? "visibility_off" : "visibility"
        size: 20
        color: Theme.textSecondary
    }
}
