/*
 * Carries out the app's requests to the desktop: links and mails go through Qt's desktop services,
 * shared text to the clipboard. Mail is built as a mailto address and sent through the virtual
 * openUrl, so a replacement implementation receives mails too.
 */
#include "app/account/outside_actions.h"

#include <QClipboard>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QtDebug>

namespace {

// Qt's desktop services cover both systems: the shell's default browser and
// mail handler on Windows, the desktop's (xdg-open, portals) on Linux.
class DesktopActions : public OutsideActions {
 public:
  bool openUrl(const QUrl& url) override {
    // An unset address ends here, without the log line kept for addresses the desktop could not
    // open.
    if (!url.isValid() || url.isEmpty()) return false;
    const bool ok = QDesktopServices::openUrl(url);
    if (!ok) qInfo().noquote() << "cannot open" << url.toString();
    return ok;
  }

  ShareOutcome share(const QString& text) override {
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (!clipboard) return ShareOutcome::NotShared;
    clipboard->setText(text);
    return ShareOutcome::Copied;
  }
};

}  // namespace

std::shared_ptr<OutsideActions> OutsideActions::desktop() {
  return std::make_shared<DesktopActions>();
}

bool OutsideActions::composeMail(const QString& to, const QString& subject, const QString& body) {
  return openUrl(mailtoUrl(to, subject, body));
}

QUrl OutsideActions::mailtoUrl(const QString& to, const QString& subject, const QString& body) {
  // Encoding keeps the user's text from breaking the query: a subject "A & B" becomes
  // "A%20%26%20B", whereas a bare & would start a new field. "@" and "+" stay literal in the
  // recipient.
  const QByteArray text = "mailto:" + QUrl::toPercentEncoding(to, "@+") +
                          "?subject=" + QUrl::toPercentEncoding(subject) +
                          "&body=" + QUrl::toPercentEncoding(body);
  return QUrl::fromEncoded(text, QUrl::StrictMode);
}
