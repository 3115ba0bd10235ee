pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Layouts
import Velmora.Core

// One recommended app: its icon, name and description and a "get_app" pill;
// below them up to three screenshots. The card opens the app's link; a
// screenshot opens the gallery at that picture.
FlatCard {
    id: root
    property var app: ({})
    readonly property var shots: (app.screenshots || []).slice(0, 3)
    readonly property string description: app.descriptionKey ? qsTr(app.descriptionKey) : (app.description || "")
    signal openApp()

    tappable: true
    padding: 14
    implicitHeight: content.implicitHeight + 2 * padding
    onClicked: root.openApp()
    Accessible.name: root.app.name || ""
    Accessible.description: root.description

    function openGallery(index) {
        DialogHost.open("ImageGallery", { images: root.shots, startIndex: index })
    }

    ColumnLayout {
        id: content
        width: parent.width
        spacing: 14

        RowLayout {
            Layout.fillWidth: true
            spacing: 14
            AppLogo {
                Layout.alignment: Qt.AlignVCenter
                app: root.app
            }
            ColumnLayout {
                Layout.fillWidth: true
                Layout.alignment: Qt.AlignVCenter
                spacing: 3
                Text {
                    objectName: "appName"
                    Layout.fillWidth: true
                    text: root.app.name || ""
                    elide: Text.ElideRight
                    color: Theme.textPrimary
                    font.pixelSize: 16
                    font.bold: true
                }
                Text {
                    objectName: "appDescription"
                    Layout.fillWidth: true
                    visible: text.length > 0
                    text: root.description
                    wrapMode: Text.Wrap
                    maximumLineCount: 2
                    elide: Text.ElideRight
                    color: Theme.textSecondary
                    font.pixelSize: 13
                    lineHeight: 1.1
                }
            }
            Rectangle {
                Layout.alignment: Qt.AlignVCenter
                implicitWidth: pill.implicitWidth + 28
                implicitHeight: 32
                radius: 16
                color: Theme.tint(Theme.brandGold, Theme.darkMode ? 0.22 : 0.16)
                Text {
                    id: pill
                    anchors.centerIn: parent
                    text: qsTr("get_app")
                    color: Theme.darkMode ? Theme.brandGold : Qt.darker(Theme.brandGold, 1.25)
                    font.pixelSize: 13
                    font.bold: true
                }
            }
        }

        // Three equal slots; with fewer pictures the others stay empty.
        Row {
            id: strip
            objectName: "screenshots"
            Layout.fillWidth: true
            visible: root.shots.length > 0
            spacing: 8
            readonly property real slot: (width - 2 * spacing) / 3
            Repeater {
                model: root.shots
                Tappable {
                    id: shot
                    required property int index
                    required property string modelData
                    objectName: "screenshot" + index
                    width: strip.slot
                    height: strip.slot * 16 / 9
                    text: (root.app.name || "") + " " + (shot.index + 1) + "/" + root.shots.length
                    ringRadius: 10
                    onClicked: root.openGallery(shot.index)

                    Rectangle {
                        anchors.fill: parent
                        radius: 10
                        color: Theme.tint(Theme.slate, Theme.darkMode ? 0.22 : 0.12)
                    }
                    RoundedClip {
                        anchors.fill: parent
                        anchors.margins: shot.activeFocus ? 2 : 0
                        radius: 10
                        Image {
                            id: picture
                            anchors.fill: parent
                            source: CachedImage.url(shot.modelData)
                            fillMode: Image.PreserveAspectCrop
                            asynchronous: true
                            sourceSize.width: 360
                        }
                    }
                    AppIcon {
                        anchors.centerIn: parent
                        visible: picture.status === Image.Error
                        name: "broken_image"
                        size: 28
                        color: Theme.textSecondary
                    }
                }
            }
        }
    }
}
