pragma ComponentBehavior: Bound
import QtQuick
import Velmora.Core

// An app's icon on its tile: a built-in entry's brand colours (a gradient
// with two) under its white glyph, or a backend app's logo from the image
// cache on a faint slate square, with a generic icon when there is none.
Item {
    id: root
    property var app: ({})
    readonly property bool builtIn: !!app.builtIn
    readonly property var colors: app.colors || []
    readonly property color first: colors.length > 0 ? colors[0] : Theme.accent
    readonly property color last: colors.length > 0 ? colors[colors.length - 1] : Theme.accent
    width: builtIn ? 48 : 52
    height: width

    Shadows {
        source: brand
        visible: root.builtIn
        shadows: root.builtIn ? Theme.glow(root.last, 12, 0.35, 4) : []
    }
    // The square with its gradient from the top-left to the bottom-right.
    Canvas {
        id: brand
        anchors.fill: parent
        visible: root.builtIn
        readonly property real radius: 14
        // Black brands keep an outline on the dark background.
        readonly property bool outlined: Theme.darkMode && Theme.luminance(root.last) < 0.05
        onPaint: {
            const ctx = getContext("2d")
            ctx.reset()
            const g = ctx.createLinearGradient(0, 0, width, height)
            g.addColorStop(0, root.first)
            g.addColorStop(1, root.last)
            ctx.fillStyle = g
            ctx.beginPath()
            ctx.roundedRect(0.5, 0.5, width - 1, height - 1, radius, radius)
            ctx.fill()
            if (outlined) {
                ctx.strokeStyle = Theme.hairline
                ctx.lineWidth = 1
                ctx.stroke()
            }
        }
        onOutlinedChanged: requestPaint()
        Connections {
            target: root
            function onAppChanged() { brand.requestPaint() }
        }
        AppIcon {
            anchors.centerIn: parent
            name: root.app.icon || "apps"
            size: 26
            color: "white"
        }
    }

    Rectangle {
        anchors.fill: parent
        visible: !root.builtIn
        radius: 14
        color: Theme.tint(Theme.slate, Theme.darkMode ? 0.22 : 0.12)
    }
    RoundedClip {
        anchors.fill: parent
        visible: !root.builtIn
        radius: 14
        Image {
            id: logo
            objectName: "appLogo"
            anchors.fill: parent
            source: root.app.logo ? CachedImage.url(root.app.logo) : ""
            fillMode: Image.PreserveAspectCrop
            asynchronous: true
            sourceSize.width: 104
            sourceSize.height: 104
            visible: status === Image.Ready
        }
        AppIcon {
            anchors.centerIn: parent
            visible: logo.status !== Image.Ready
            name: "apps"
            size: 26
            color: Theme.textSecondary
        }
    }
}
