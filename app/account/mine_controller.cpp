/*
 * Presents the store to the Me tab without keeping copies: each getter reads Pref when called and
 * formats what it finds. One changed() signal serves all the properties, so a change in a watched
 * key or in the language makes bindings read everything again. The outside actions likewise read
 * the settings at the moment of use and pass the result to the injected OutsideActions.
 */
#include "app/account/mine_controller.h"

#include <QUrl>
#include <QVariantMap>

#include "app/account/outside_actions.h"
#include "app/backend/settings_model.h"
#include "app/backend/user_model.h"
#include "app/backend/vpn.h"
#include "app/base/app_translations.h"
#include "app/catalogue/api_services.h"
#include "app/shell/language_controller.h"
#include "app/shell/my_dialogs.h"
#include "app/store/pref.h"

MineController::MineController(std::shared_ptr<OutsideActions> actions,
                               LanguageController* language, QObject* parent)
    : QObject(parent), _actions(std::move(actions)) {
  // The keys behind the properties. A new property that reads another key needs it added here, or
  // its bindings will not refresh. Being static, the list can be used in the lambda without a
  // capture.
  static const QStringList watched{Pref::kUserData, Pref::kTotalConnectionTime,
                                   Pref::kTotalDataUsage, Pref::kVpn, Pref::kSettingsModel};
  connect(&PrefNotifier::instance(), &PrefNotifier::changed, this, [this](const QString& key) {
    if (watched.contains(key)) emit changed();
  });
  // Translated texts such as connectedTime change with the language though no store key does, so
  // that signal is forwarded directly. Without a language controller they refresh on the next
  // store change.
  if (language)
    connect(language, &LanguageController::localeChanged, this, &MineController::changed);
}

bool MineController::signedIn() const { return Pref::isLoggedIn(); }
QString MineController::userId() const { return Pref::userModel<UserModel>().id; }
QString MineController::userName() const { return Pref::userModel<UserModel>().nameText(); }
QString MineController::userEmail() const { return Pref::userModel<UserModel>().emailText(); }
QString MineController::userImage() const { return Pref::userModel<UserModel>().imageText(); }
bool MineController::hasImage() const { return Pref::userModel<UserModel>().image.has_value(); }

QString MineController::profileTitle() const {
  const QString name = userName();
  return name.isEmpty() ? AppTranslations::appName() : name;
}

QString MineController::connectedTime() const { return durationText(Pref::totalConnectionTime()); }
QString MineController::dataUsed() const { return bytesText(Pref::totalDataUsage()); }
QString MineController::serverCode() const { return Pref::vpn<Vpn>().countryCode.toUpper(); }
QString MineController::chatPageUrl() const {
  return Pref::settingsModel<SettingsModel>().customerServiceUrl;
}

QVariantList MineController::contactOptions() const {
  const SettingsModel s = Pref::settingsModel<SettingsModel>();
  QVariantList out;
  // Adds a channel only if its address is set. The entry carries the kind rather than the address;
  // contact() looks the address up again from that kind. The order of the calls below is the order
  // of the list.
  auto add = [&out](const QString& value, const char* kind, const char* label, const char* icon) {
    if (value.isEmpty()) return;
    out.append(QVariantMap{{QStringLiteral("kind"), QString::fromLatin1(kind)},
                           {QStringLiteral("label"), QString::fromLatin1(label)},
                           {QStringLiteral("icon"), QString::fromLatin1(icon)}});
  };
  add(s.whatsapp, "whatsapp", "Whatsapp", "chat");
  add(s.telegram, "telegram", "Telegram", "send");
  add(s.email1, "mail", "Mail", "mail");
  return out;
}

// Rounds down to whole minutes: 59 seconds gives m = 0 with "time_m", and 3725 seconds gives h =
// 1, m = 2 with "time_hm". Hours are not split into days.
QString MineController::durationText(qint64 seconds) {
  const qint64 h = seconds / 3600;
  const qint64 m = (seconds % 3600) / 60;
  if (h == 0) return AppTranslations::tr(QStringLiteral("time_m"), {{QStringLiteral("m"), m}});
  return AppTranslations::tr(QStringLiteral("time_hm"),
                             {{QStringLiteral("h"), h}, {QStringLiteral("m"), m}});
}

QString MineController::bytesText(qint64 bytes) {
  static const char* const units[] = {"B", "KB", "MB", "GB", "TB"};
  double value = static_cast<double>(bytes);
  int unit = 0;
  // Stops at the last unit, so 2048 TB stays in TB and units[] is never read past its end. 1023
  // remains "1023 B", while 1536 is divided once and gives "1.5 KB".
  while (value >= 1024 && unit < 4) {
    value /= 1024;
    ++unit;
  }
  return QString::number(value, 'f', unit == 0 ? 0 : 1) + QLatin1Char(' ') +
         QLatin1String(units[unit]);
}

void MineController::share() {
  const ShareOutcome outcome = _actions->share(Pref::settingsModel<SettingsModel>().share);
  // Only a copy to the clipboard is announced, since it has no visible effect of its own;
  // NotShared passes silently.
  if (outcome == ShareOutcome::Copied) {
    MyDialogs::notify(AppTranslations::tr(QStringLiteral("share")),
                      AppTranslations::tr(QStringLiteral("share_copied")));
  }
}

void MineController::openTerms() {
  // With no terms address set, the desktop implementation gets an empty URL and returns false
  // without opening anything.
  _actions->openUrl(QUrl(Pref::settingsModel<SettingsModel>().termsCondition));
}

// The kinds must match those given out by contactOptions(); any other string does nothing.
void MineController::contact(const QString& kind) {
  const SettingsModel s = Pref::settingsModel<SettingsModel>();
  if (kind == QLatin1String("whatsapp")) {
    _actions->openUrl(QUrl(s.whatsapp));
  } else if (kind == QLatin1String("telegram")) {
    _actions->openUrl(QUrl(s.telegram));
  } else if (kind == QLatin1String("mail")) {
    // The subject is the settings' name followed by " Support", and the body is left for the user
    // to write.
    _actions->composeMail(s.email1, s.name + QStringLiteral(" Support"), QString());
  }
}

QString MineController::deviceLine() const {
  return APIs::getDeviceName() + QStringLiteral(" - ") + APIs::getDeviceId();
}
