#pragma once
// What the app asks of the desktop outside its own window: open an address
// in the default browser, compose a mail in the default mail program, and
// share a text. Desktop Linux and Windows apps have no share dialog to call,
// so sharing copies the text to the clipboard; the caller says so. The root
// hands the desktop's to MineController; tests hand in a recording fake.
// Failures are not reported to the user.

#include <QString>
#include <QUrl>
#include <memory>

// Where a shared text went.
enum class ShareOutcome { Copied, NotShared };

class OutsideActions {
 public:
  virtual ~OutsideActions() = default;

  // The desktop's: Qt's desktop services and the clipboard.
  static std::shared_ptr<OutsideActions> desktop();

  virtual bool openUrl(const QUrl& url) = 0;
  virtual ShareOutcome share(const QString& text) = 0;

  // A mail to `to` with subject and body filled in, through openUrl.
  bool composeMail(const QString& to, const QString& subject, const QString& body);
  // "mailto:<to>?subject=<encoded>&body=<encoded>".
  static QUrl mailtoUrl(const QString& to, const QString& subject, const QString& body);
};
