#pragma once
// Stands in for the desktop's browser: install it for a scheme with
//   QDesktopServices::setUrlHandler("https", &browser, "open");
// and it records the addresses the app asked to open.

#include <QObject>
#include <QStringList>
#include <QUrl>

class BrowserStandIn : public QObject {
  Q_OBJECT
 public:
  QStringList opened;
 public slots:
  void open(const QUrl& url) { opened << url.toString(); }
};
