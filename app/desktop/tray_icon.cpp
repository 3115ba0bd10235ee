/*
 * Shows the connection in the system tray as a coloured dot on the logo, a tooltip and a
 * three-entry menu. State, server, mode and language changes lead to _update(), which works
 * everything out afresh from the controller, so the signals need to carry no data. Clicks go the
 * other way, to the controller's powerTap() or to the two callbacks given at construction.
 */
#include "app/desktop/tray_icon.h"

#include <QAction>
#include <QMenu>
#include <QPainter>
#include <QSystemTrayIcon>
#include <algorithm>

#include "app/base/app_translations.h"
#include "app/connection/home_controller.h"
#include "app/shell/language_controller.h"

namespace {

QString text(const char* key) { return AppTranslations::tr(QString::fromLatin1(key)); }

// The state as a short phrase for the tooltip.
QString stateText(ConnectionState state) {
  switch (state) {
    case ConnectionStates::Connected: return text("connected");
    case ConnectionStates::Disconnected: return text("not_connected");
    case ConnectionStates::Reconnecting: return text("state_reconnecting");
    // There is no default case, so a compiler that checks enum switches can point out a newly
    // added state; Connecting takes the return below.
    case ConnectionStates::Connecting: break;
  }
  return text("state_connecting");
}

QColor stateColor(ConnectionState state) {
  if (state == ConnectionStates::Connected) return QColor(0x22, 0xA0, 0x6B);
  if (state == ConnectionStates::Disconnected) return QColor(0x8E, 0x96, 0xA6);
  // Connecting and Reconnecting share this colour; the tooltip tells them apart.
  return QColor(0xF5, 0xA5, 0x24);
}

}  // namespace

QIcon TrayIcon::picture(ConnectionState state) {
  // Loaded on the first call and reused for later pictures. If it cannot be loaded, the icon is
  // the dot alone.
  static const QImage logo(QStringLiteral(":/assets/images/logo.png"));
  QIcon icon;
  for (const int size : {16, 22, 24, 32, 48, 64}) {
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    if (!logo.isNull()) p.drawImage(QRectF(0, 0, size, size), logo);
    // The dot sits in the lower right corner, ringed so it reads on any panel.
    const qreal d = size * 0.46;
    // At size 16 the dot is 7.36 wide and starts at 8.64, with a ring 1 wide; at size 64 it is
    // 29.44 wide and starts at 34.56, with a ring 4 wide.
    const QRectF dot(size - d, size - d, d, d);
    p.setPen(QPen(Qt::white, std::max(1.0, size / 16.0)));
    p.setBrush(stateColor(state));
    p.drawEllipse(dot.adjusted(0.5, 0.5, -0.5, -0.5));
    // The painter has to finish before the image it draws on is converted.
    p.end();
    icon.addPixmap(QPixmap::fromImage(image));
  }
  return icon;
}

TrayIcon::TrayIcon(HomeController* home, LanguageController* language,
                   std::function<void()> showWindow, std::function<void()> quit, QObject* parent)
    : QObject(parent),
      _home(home),
      _showWindow(std::move(showWindow)),
      _menu(std::make_unique<QMenu>()),
      _tray(std::make_unique<QSystemTrayIcon>()) {
  // The entries start without text; the _update() call at the end of the constructor labels them
  // before the icon is shown.
  _toggle = _menu->addAction(QString());
  _show = _menu->addAction(QString());
  _menu->addSeparator();
  _quit = _menu->addAction(QString());
  connect(_toggle, &QAction::triggered, this, [this] {
    // The same call serves both labels of this entry; the controller decides what a tap does in
    // its current state.
    if (_home) _home->powerTap();
  });
  connect(_show, &QAction::triggered, this, [this] { _showWindow(); });
  connect(_quit, &QAction::triggered, this, [quit = std::move(quit)] { quit(); });
  connect(_tray.get(), &QSystemTrayIcon::activated, this,
          [this](QSystemTrayIcon::ActivationReason reason) { _onActivated(reason); });
  _tray->setContextMenu(_menu.get());
  if (home) {
    connect(home, &HomeController::vpnStateChanged, this, &TrayIcon::_update);
    connect(home, &HomeController::selectedServerChanged, this, &TrayIcon::_update);
    connect(home, &HomeController::vpnModeChanged, this, &TrayIcon::_update);
  }
  if (language) connect(language, &LanguageController::localeChanged, this, &TrayIcon::_update);
  _update();
  _tray->show();
}

TrayIcon::~TrayIcon() {
  _tray->hide();
  // QSystemTrayIcon does not own its context menu, so both are held here and the order of release
  // matters.
  _tray.reset();  // before the menu it shows
}

void TrayIcon::_update() {
  const ConnectionState state = _home ? _home->vpnState() : ConnectionStates::Disconnected;
  const bool idle = state == ConnectionStates::Disconnected;
  QString tip = AppTranslations::appName() + QStringLiteral(" — ") + stateText(state);
  // The region is named only while a connection exists or is being made, and left out when its
  // label is empty.
  const QString region = _home && !idle ? _home->regionLabel() : QString();
  if (!region.isEmpty()) tip += QStringLiteral(" · ") + region;
  _tray->setToolTip(tip);
  // Drawing six sizes is skipped when only the server, mode or language has changed.
  if (state != _pictureState) {
    _pictureState = state;
    _tray->setIcon(picture(state));
  }
  // The power button's rule: Connect only from Disconnected.
  _toggle->setText(idle ? text("connect") : text("disconnect"));
  _show->setText(text("tray_show"));
  _quit->setText(text("tray_quit"));
}

void TrayIcon::_onActivated(int reason) {
  // Other reasons, such as a middle click or the request for the context menu, do not open the
  // window.
  if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) _showWindow();
}
