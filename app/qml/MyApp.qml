import QtQuick
import QtQuick.Controls
import Velmora
import Velmora.Core

// The root: window title from the display name, the stored theme and
// language, and the screen stack mirrored from Nav.
ApplicationWindow {
    id: root
    width: 420
    height: 860
    minimumWidth: 360
    minimumHeight: 600
    visible: true
    title: Lang.appName
    color: Theme.background
    font.family: Theme.fontFamily

    palette.window: Theme.background
    palette.base: Theme.secondary
    palette.text: Theme.textPrimary
    palette.windowText: Theme.textPrimary
    palette.button: Theme.secondary
    palette.buttonText: Theme.textPrimary
    palette.highlight: Theme.brandGold
    palette.placeholderText: Theme.textSecondary
    palette.toolTipBase: Qt.rgba(0, 0, 0, 0.86)
    palette.toolTipText: "white"

    Component {
        id: hostComponent
        ScreenHost {}
    }

    StackView {
        id: stack
        objectName: "screenStack"
        anchors.fill: parent
        focus: true
        Keys.onEscapePressed: root.back()
        Keys.onBackPressed: root.back()
    }

    MouseArea {
        anchors.fill: parent
        acceptedButtons: Qt.BackButton
        onClicked: root.back()
    }

    DialogLayer { objectName: "dialogLayer"; z: 900 }

    MessageBar { id: messageBar; objectName: "messageBarHost" }

    // A back request goes to the screen first (the main screen turns it into
    // a switch to the first tab), then to the stack.
    function back() {
        const host = stack.currentItem
        if (host && host.screen && typeof host.screen.handleBack === "function" && host.screen.handleBack())
            return
        Nav.pop()
    }

    function _host(screen, props, scope) {
        return { screenName: screen, screenProps: props, navScope: scope }
    }

    Connections {
        target: Nav
        function onNavigated(op, screen, props, scope) {
            if (op === "push")
                stack.push(hostComponent, root._host(screen, props, scope))
            else if (op === "pop")
                stack.pop()
            else if (op === "replace")
                stack.replace(hostComponent, root._host(screen, props, scope))
            else if (op === "replaceAll")
                stack.replace(null, hostComponent, root._host(screen, props, scope), StackView.Immediate)
        }
    }

    Component.onCompleted: {
        Nav.viewAttached = true
        if (Nav.depth === 0)
            Nav.replaceAll(AppScreen.Splash)
        else
            stack.replace(null, hostComponent, root._host(Nav.currentScreen, {}, Nav.currentScope), StackView.Immediate)
    }
}
