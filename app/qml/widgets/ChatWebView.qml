import QtQuick
import QtWebEngine

// The embedded web view of the customer-service screen. Kept in its own file
// so that a build without Qt WebEngine only fails to load this file, and the
// screen can send the user to the browser instead.
WebEngineView {
    id: view
    objectName: "chatWebView"
    signal loadStarted()
    signal loadFinished()
    signal loadFailed()
    signal historyChanged(bool canGoBack)

    // Pages that open a new window load it here instead.
    onNewWindowRequested: (request) => view.acceptAsNewWindow(request)
    onCanGoBackChanged: view.historyChanged(view.canGoBack)
    onLoadingChanged: (info) => {
        if (info.status === WebEngineLoadingInfo.LoadStartedStatus) {
            view.loadStarted()
        } else if (info.status === WebEngineLoadingInfo.LoadFailedStatus) {
            view.loadFailed()
            view.loadFinished()
        } else {
            view.loadFinished()
        }
    }
}
