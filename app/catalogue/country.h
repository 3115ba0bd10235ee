#pragma once
// Country functions shared by the catalogue and the screens: the nearest
// region to the user (guessed from locale and time zone only, no network),
// China nodes, region order and display names.

#include <QHash>
#include <QMap>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>
#include <utility>

class Vpn;

namespace country {

using LatLng = std::pair<double, double>;

// The user's system locale name (e.g. "zh-CN", "en_US.UTF-8") and the local
// time's offset from UTC in minutes. Replaceable for tests.
struct UserLocale {
  QString localeName;
  int utcOffsetMinutes = 0;
};
void setUserLocaleProvider(std::function<UserLocale()> provider);  // empty: the system's
UserLocale currentUserLocale();

const QHash<QString, LatLng>& coordinates();
const QHash<QString, QString>& chineseNames();
const QHash<QString, QString>& englishNames();

// The country code of the catalogue nearest to the user; none for no counts.
std::optional<QString> nearestRegion(const QMap<QString, int>& counts);
LatLng _userLatLng();
LatLng _userLatLng(const UserLocale& locale);
double _distanceKm(const LatLng& a, const LatLng& b);
bool isChinaNode(const Vpn& server);
QStringList sortRegions(const QMap<QString, int>& counts);
// Language is the app's current one unless given ("zh" or anything else = English).
QString countryDisplayName(const QString& code, const QString& countryNames,
                           const QString& language = {});

}  // namespace country
