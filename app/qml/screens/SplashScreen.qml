pragma ComponentBehavior: Bound
import QtQuick
import Velmora
import Velmora.Core

// The first screen: logo, brand name and slogan revealed over 900 ms; after
// 1500 ms (and the consent dialog on the first run) the main screen takes
// its place. Follows the system's light/dark setting, not the stored one.
Rectangle {
    id: root
    objectName: "splashScreen"
    readonly property bool dark: Theme.systemDark
    color: Theme.splashBackground(dark)

    property real startedAt: -1
    property int navScope: -1
    readonly property real elapsed: startedAt < 0 ? 0 : Clock.now - startedAt
    // The intro controller: 0..1 over 900 ms, once.
    readonly property real intro: Math.min(1, Math.max(0, elapsed / 900))
    property bool _handOverStarted: false

    function phase(start) {
        const end = Math.min(start + 0.7, 1.0)
        const t = Math.min(1, Math.max(0, (intro - start) / (end - start)))
        return 1 - Math.pow(1 - t, 3)
    }

    Component.onCompleted: {
        // This screen is on top of the stack while it is being created.
        navScope = Nav.currentScope
        startedAt = Clock.now
        Clock.hold()
    }
    readonly property bool shown: Nav.currentScope === navScope
    Component.onDestruction: Clock.release()

    onElapsedChanged: if (!_handOverStarted && elapsed >= 1500) _checkAuth()

    function _checkAuth() {
        _handOverStarted = true
        if (!shown)
            return
        if (!Store.isIntro()) {
            Dialogs.showConsentDialog().answered.connect(function() { if (root) root._goOn() })
            return
        }
        _goOn()
    }
    function _goOn() {
        if (!shown)
            return
        // The splash does not stay underneath the main screen.
        Nav.replace(AppScreen.Main)
    }

    Column {
        anchors.centerIn: parent
        spacing: 18

        Item {
            id: logoItem
            objectName: "splashLogo"
            readonly property real t: root.phase(0)
            anchors.horizontalCenter: parent.horizontalCenter
            width: 104; height: 104
            opacity: t
            transform: Translate { y: (1 - logoItem.t) * 12 }
            Rectangle {
                anchors.fill: parent
                radius: 26
                color: Theme.splashCard(root.dark)
                clip: true
                Image {
                    anchors.fill: parent
                    source: "qrc:/assets/images/logo.png"
                    sourceSize: Qt.size(208, 208)
                    fillMode: Image.PreserveAspectFit
                    smooth: true
                    mipmap: true
                }
            }
        }

        Item {
            id: brandItem
            objectName: "splashBrand"
            readonly property real t: root.phase(0.15)
            anchors.horizontalCenter: parent.horizontalCenter
            width: brand.width; height: brand.height
            opacity: t
            transform: Translate { y: (1 - brandItem.t) * 12 }
            BrandName { id: brand; dark: root.dark }
            Accessible.role: Accessible.StaticText
            Accessible.name: brand.name
        }

        Item {
            id: sloganItem
            objectName: "splashSlogan"
            readonly property real t: root.phase(0.3)
            anchors.horizontalCenter: parent.horizontalCenter
            width: sloganRow.width; height: sloganRow.height
            opacity: t
            transform: Translate { y: (1 - sloganItem.t) * 12 }
            Row {
                id: sloganRow
                spacing: 10
                Rectangle { width: 22; height: 1; anchors.verticalCenter: parent.verticalCenter; color: Theme.splashMuted(root.dark) }
                Text {
                    Accessible.name: text
                    text: "FAST · SECURE · PRIVATE"
                    font.pixelSize: 11
                    font.letterSpacing: 2.5
                    font.weight: Font.Medium
                    color: Theme.splashMuted(root.dark)
                }
                Rectangle { width: 22; height: 1; anchors.verticalCenter: parent.verticalCenter; color: Theme.splashMuted(root.dark) }
            }
        }
    }
}
