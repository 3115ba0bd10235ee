import QtQuick
import QtQuick.Window
import Velmora.Core

Window {
    id: root
    width: 420; height: 820
    visible: true
    title: Lang.appName
    color: Theme.background
}
