#pragma once
// Whether the embedded web view (Qt WebEngine) can be used. The app is built
// with it where Qt provides it (not in the MinGW build); it must be prepared
// before the QGuiApplication exists. QML reads WebViewSupport.available; a
// screen that needs a web view it cannot have sends the user to the browser.
//
// Chromium refuses to run its sandbox as root; tests that run as root switch
// the sandbox off in their own environment (QTWEBENGINE_DISABLE_SANDBOX=1).
// The app never does.

#include <QObject>
#include <optional>

class WebViewSupport : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool available READ available NOTIFY availableChanged)

 public:
  static WebViewSupport& instance();

  // Call before constructing the QGuiApplication; `softwareScene` when Qt
  // Quick draws in software (no OpenGL context is shared then).
  static void initializeBeforeApp(bool softwareScene);

  // Built in and prepared (unless a test said otherwise).
  bool available() const;
  // Tests: pretend the web view cannot (false) or can (true) start; nullopt
  // restores the real answer.
  void setAvailableOverride(std::optional<bool> available);

  // The address in the default browser (where a web view is not available,
  // and for app links); false for anything but an http(s) address.
  Q_INVOKABLE bool openInBrowser(const QString& address);

 signals:
  void availableChanged();

 private:
  std::optional<bool> _override;
};
