import QtQuick
import QtQuick.Layouts
import Velmora
import Velmora.Core

// The four tabs and the bottom bar. A tab's page is built on its first
// visit and kept; switching the appearance rebuilds the visited pages.
Rectangle {
    id: root
    objectName: "mainScreen"
    color: Theme.background
    readonly property MainController mc: Controllers.mainController()
    readonly property var tabs: [
        { label: "nav_connect", screen: "HomeScreen", icon: "power_settings_new", selectedIcon: "power_settings_new" },
        { label: "nav_region", screen: "LocationScreen", icon: "language", selectedIcon: "public" },
        { label: "nav_apps", screen: "AppsScreen", icon: "grid_view", selectedIcon: "apps" },
        { label: "nav_mine", screen: "MineScreen", icon: "person_outline", selectedIcon: "person" }
    ]

    function handleBack() { return mc ? mc.handleBack() : false }

    // The start-up tasks wait for the first frame of the main screen.
    Connections {
        target: root.Window.window
        enabled: !root.startedUp
        function onFrameSwapped() { root.startUp() }
    }
    property bool startedUp: false
    function startUp() {
        if (startedUp || !mc) return
        startedUp = true
        mc.startUp()
    }
    Component.onCompleted: if (!root.Window.window) Qt.callLater(root.startUp)

    Loader {
        id: body
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.bottom: bar.top
        sourceComponent: pagesComponent
        Connections {
            target: Theme
            function onDarkModeChanged() { body.active = false; body.active = true }
        }
    }

    Component {
        id: pagesComponent
        StackLayout {
            objectName: "tabPages"
            currentIndex: root.mc ? root.mc.currentTab : 0
            Repeater {
                model: root.tabs
                Loader {
                    required property int index
                    required property var modelData
                    objectName: "tabPage" + index
                    active: root.mc ? root.mc.visitedTabs.indexOf(index) >= 0 : index === 0
                    source: Nav.hasScreen(modelData.screen) ? Nav.screenUrl(modelData.screen) : ""
                    sourceComponent: Nav.hasScreen(modelData.screen) ? undefined : emptyPage
                    property string title: qsTr(modelData.label)
                }
            }
        }
    }

    // A tab whose screen does not exist yet (the apps tab).
    Component {
        id: emptyPage
        Rectangle {
            color: Theme.background
            Text {
                anchors.centerIn: parent
                text: parent.parent ? parent.parent.title : ""
                color: Theme.textSecondary
                font.pixelSize: 18
                font.bold: true
            }
        }
    }

    Rectangle {
        id: bar
        objectName: "bottomBar"
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        height: 72
        color: Theme.secondary

        Rectangle {  // hairline (dark) or a soft upward shadow (light)
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: parent.top
            height: Theme.darkMode ? 1 : 10
            gradient: Gradient {
                GradientStop { position: 0; color: Theme.darkMode ? Theme.hairline : Qt.rgba(0.106, 0.153, 0.251, 0) }
                GradientStop { position: 1; color: Theme.darkMode ? Theme.hairline : Qt.rgba(0.106, 0.153, 0.251, 0.07) }
            }
        }

        RowLayout {
            anchors.fill: parent
            spacing: 0
            Repeater {
                model: root.tabs
                Tappable {
                    id: item
                    required property int index
                    required property var modelData
                    objectName: "tabItem" + index
                    readonly property bool selected: root.mc ? root.mc.currentTab === index : index === 0
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    text: qsTr(item.modelData.label)
                    Accessible.role: Accessible.PageTab
                    Accessible.checkable: true
                    Accessible.checked: item.selected
                    ringPad: -4
                    onClicked: if (root.mc) root.mc.changeTab(item.index)
                    Column {
                        anchors.centerIn: parent
                        spacing: 4
                        Rectangle {
                            anchors.horizontalCenter: parent.horizontalCenter
                            width: 56; height: 30; radius: 15
                            color: item.selected ? Theme.withAlpha(Theme.brandGold, Theme.darkMode ? 0.22 : 0.16) : "transparent"
                            Behavior on color { ColorAnimation { duration: 180 } }
                            AppIcon {
                                anchors.centerIn: parent
                                name: item.selected ? item.modelData.selectedIcon : item.modelData.icon
                                size: 22
                                color: item.selected ? Theme.accent : Theme.textSecondary
                            }
                        }
                        Text {
                            anchors.horizontalCenter: parent.horizontalCenter
                            text: qsTr(item.modelData.label)
                            font.pixelSize: 12
                            font.weight: item.selected ? Font.Bold : Font.Medium
                            color: item.selected ? Theme.accent : Theme.textSecondary
                        }
                    }
                }
            }
        }
    }
}
