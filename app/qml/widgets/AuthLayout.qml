import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Velmora.Core

// The frame of the sign-in, sign-up and recovery screens: a back bar (when
// there is a screen to go back to), the logo, the title and subtitle, a card
// that stacks the form rows, and an optional footer. It scrolls; a tap beside
// the fields takes the keyboard focus away from them.
Rectangle {
    id: root
    property string title
    property string subtitle
    default property alias rows: form.data
    property alias footer: footerHolder.data
    color: Theme.background

    // Decoration: a soft gold wash at the top and a large faint gold circle.
    Rectangle {
        anchors.left: parent.left
        anchors.right: parent.right
        height: 300
        gradient: Gradient {
            GradientStop { position: 0; color: Theme.withAlpha(Theme.brandGold, Theme.darkMode ? 0.14 : 0.18) }
            GradientStop { position: 1; color: Theme.withAlpha(Theme.brandGold, 0) }
        }
    }
    Rectangle {
        width: 380; height: 380; radius: 190
        x: root.width - 230; y: -190
        color: Theme.withAlpha(Theme.brandGold, Theme.darkMode ? 0.06 : 0.08)
    }

    Item { id: focusSink; focus: false }

    FocusFollower { flickable: flick }

    Flickable {
        id: flick
        anchors.fill: parent
        contentWidth: width
        contentHeight: column.implicitHeight + 40
        boundsBehavior: Flickable.StopAtBounds
        clip: true
        ScrollBar.vertical: ScrollBar { policy: flick.contentHeight > flick.height ? ScrollBar.AsNeeded : ScrollBar.AlwaysOff }

        MouseArea {
            width: flick.contentWidth
            height: Math.max(flick.contentHeight, flick.height)
            onPressed: (mouse) => { focusSink.forceActiveFocus(); mouse.accepted = false }
        }

        ColumnLayout {
            id: column
            width: Math.min(flick.width - 40, 440)
            x: (flick.width - width) / 2
            spacing: 0

            Item {
                Layout.fillWidth: true
                Layout.preferredHeight: 52
                BackButton {
                    anchors.verticalCenter: parent.verticalCenter
                    visible: Nav.canPop
                }
            }
            Rectangle {
                objectName: "authLogo"
                Layout.alignment: Qt.AlignHCenter
                Layout.topMargin: 8
                width: 84; height: 84; radius: 22
                color: Theme.secondary
                clip: true
                Image {
                    anchors.fill: parent
                    source: "qrc:/assets/images/logo.png"
                    sourceSize: Qt.size(168, 168)
                    fillMode: Image.PreserveAspectFit
                    smooth: true
                    mipmap: true
                }
            }
            Text {
                objectName: "authTitle"
                Layout.fillWidth: true
                Layout.topMargin: 18
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                text: root.title
                color: Theme.textPrimary
                font.pixelSize: 26
                font.bold: true
                Accessible.role: Accessible.Heading
                Accessible.name: text
            }
            Text {
                Layout.fillWidth: true
                Layout.topMargin: 6
                Layout.bottomMargin: 22
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                text: root.subtitle
                color: Theme.textSecondary
                font.pixelSize: 13
            }
            FlatCard {
                Layout.fillWidth: true
                padding: 18
                radius: 20
                ColumnLayout {
                    id: form
                    width: parent.width
                    spacing: 14
                }
            }
            Item {
                id: footerHolder
                Layout.alignment: Qt.AlignHCenter
                Layout.topMargin: 22
                implicitWidth: childrenRect.width
                implicitHeight: childrenRect.height
            }
        }
    }
}
