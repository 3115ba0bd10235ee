/*
 * Answers country questions from fixed tables and the machine's locale and clock. The user's
 * position is the locale's country if the time zone agrees with it, else a point derived from the
 * zone; `nearestRegion` measures great-circle distances from there. Ordering and naming are
 * separate paths: `sortRegions` ranks a map of server counts, and `countryDisplayName` goes
 * through the name tables before using the caller's text. The tables are keyed by upper-case
 * codes, so lookups convert the code first. The one piece of changeable state is the locale
 * provider.
 */
#include "app/catalogue/country.h"

#include <QDateTime>
#include <QLocale>
#include <QRegularExpression>
#include <QtMath>
#include <algorithm>
#include <cmath>
#include <limits>

#include "app/backend/vpn.h"
#include "app/base/app_translations.h"

namespace country {
namespace {

// Held in a function-local static, so it exists from the first call, whichever translation unit
// makes it. It starts empty, which `currentUserLocale` takes as "ask the system".
std::function<UserLocale()>& localeProvider() {
  static std::function<UserLocale()> p;
  return p;
}

// Lower ranks sort first: JP 0, US 1, everything else 2. Case is ignored, so "jp" also ranks 0.
int preferredRank(const QString& code) {
  const QString c = code.toUpper();
  if (c == QLatin1String("JP")) return 0;
  if (c == QLatin1String("US")) return 1;
  return 2;
}

}  // namespace

void setUserLocaleProvider(std::function<UserLocale()> provider) {
  localeProvider() = std::move(provider);
}

UserLocale currentUserLocale() {
  if (localeProvider()) return localeProvider()();
  // `offsetFromUtc` gives seconds and includes daylight saving: 20700 s becomes 345 minutes.
  return {QLocale::system().name(), QDateTime::currentDateTime().offsetFromUtc() / 60};
}

// Pairs are (latitude, longitude) in degrees, north and east positive. GB and UK are both keys for
// the same point, so either code works.
const QHash<QString, LatLng>& coordinates() {
  static const QHash<QString, LatLng> t = {
      {"JP", {36.2, 138.3}},  {"KR", {36.5, 127.8}},  {"CN", {35.0, 103.0}},
      {"HK", {22.3, 114.2}},  {"TW", {23.7, 121.0}},  {"SG", {1.35, 103.8}},
      {"TH", {15.0, 101.0}},  {"VN", {16.0, 107.0}},  {"MY", {4.2, 102.0}},
      {"ID", {-2.5, 118.0}},  {"PH", {12.9, 121.8}},  {"MM", {21.9, 95.9}},
      {"IN", {21.0, 78.0}},   {"PK", {30.4, 69.3}},   {"RU", {55.8, 37.6}},
      {"KZ", {48.0, 67.0}},   {"TM", {39.0, 59.6}},   {"TR", {39.0, 35.2}},
      {"SA", {24.0, 45.0}},   {"AE", {24.0, 54.0}},   {"IL", {31.0, 35.0}},
      {"EG", {26.8, 30.8}},   {"ZA", {-29.0, 24.0}},  {"AU", {-25.3, 133.8}},
      {"NZ", {-41.0, 174.0}}, {"GB", {54.0, -2.0}},   {"UK", {54.0, -2.0}},
      {"IE", {53.4, -8.2}},   {"FR", {46.6, 2.2}},    {"DE", {51.2, 10.4}},
      {"NL", {52.1, 5.3}},    {"BE", {50.5, 4.5}},    {"CH", {46.8, 8.2}},
      {"AT", {47.5, 14.5}},   {"IT", {42.8, 12.5}},   {"ES", {40.4, -3.7}},
      {"PT", {39.5, -8.0}},   {"SE", {62.0, 15.0}},   {"NO", {61.0, 8.0}},
      {"FI", {64.0, 26.0}},   {"DK", {56.0, 10.0}},   {"PL", {52.0, 19.0}},
      {"CZ", {49.8, 15.5}},   {"HU", {47.2, 19.5}},   {"RO", {45.9, 24.9}},
      {"BG", {42.7, 25.5}},   {"GR", {39.0, 22.0}},   {"UA", {49.0, 32.0}},
      {"BY", {53.7, 27.9}},   {"US", {39.0, -98.0}},  {"CA", {56.0, -106.0}},
      {"MX", {23.6, -102.5}}, {"BR", {-10.0, -55.0}}, {"AR", {-34.0, -64.0}},
  };
  return t;
}

const QHash<QString, QString>& chineseNames() {
  static const QHash<QString, QString> t = {
      {"JP", "日本"},       {"US", "美国"},       {"GB", "英国"},       {"UK", "英国"},
      {"SG", "新加坡"},     {"HK", "香港"},       {"TW", "台湾"},       {"KR", "韩国"},
      {"DE", "德国"},       {"FR", "法国"},       {"AU", "澳大利亚"},   {"CA", "加拿大"},
      {"NL", "荷兰"},       {"IN", "印度"},       {"BR", "巴西"},       {"RU", "俄罗斯"},
      {"IT", "意大利"},     {"ES", "西班牙"},     {"SE", "瑞典"},       {"CH", "瑞士"},
      {"NO", "挪威"},       {"DK", "丹麦"},       {"FI", "芬兰"},       {"TR", "土耳其"},
      {"TH", "泰国"},       {"MY", "马来西亚"},   {"PH", "菲律宾"},     {"VN", "越南"},
      {"ID", "印度尼西亚"}, {"CN", "中国"},       {"MX", "墨西哥"},     {"AR", "阿根廷"},
      {"ZA", "南非"},       {"SA", "沙特阿拉伯"}, {"AE", "阿联酋"},     {"PL", "波兰"},
      {"PT", "葡萄牙"},     {"CZ", "捷克"},       {"AT", "奥地利"},     {"BE", "比利时"},
      {"GR", "希腊"},       {"RO", "罗马尼亚"},   {"UA", "乌克兰"},     {"IL", "以色列"},
      {"NZ", "新西兰"},     {"PK", "巴基斯坦"},   {"EG", "埃及"},       {"TM", "土库曼斯坦"},
      {"BY", "白俄罗斯"},   {"MM", "缅甸"},       {"KZ", "哈萨克斯坦"}, {"HU", "匈牙利"},
      {"BG", "保加利亚"},   {"IE", "爱尔兰"},
  };
  return t;
}

// Holds just the names that `countryDisplayName` could not get by cutting the caller's text at its
// first blank; a further country of several words needs an entry here.
const QHash<QString, QString>& englishNames() {
  static const QHash<QString, QString> t = {
      {"US", "United States"},        {"GB", "United Kingdom"}, {"UK", "United Kingdom"},
      {"AE", "United Arab Emirates"}, {"HK", "Hong Kong"},      {"KR", "South Korea"},
      {"ZA", "South Africa"},         {"NZ", "New Zealand"},    {"SA", "Saudi Arabia"},
      {"CZ", "Czech Republic"},
  };
  return t;
}

// The locale's country counts only when its longitude is within 45 degrees of the one the time
// zone implies. "en_US.UTF-8" at -300 minutes gives -75 against -98, a gap of 23, so the US point
// is returned. At +540 minutes the zone says 135, the gap is 127, and the result is (30, 135).
LatLng _userLatLng(const UserLocale& locale) {
  const double zoneLng = locale.utcOffsetMinutes / 60.0 * 15.0;
  QString name = locale.localeName;
  // The encoding suffix goes first, or the last part would be "US.UTF-8" and match no code.
  const int dot = name.indexOf(QLatin1Char('.'));
  if (dot >= 0) name = name.left(dot);
  const QStringList parts = name.split(QRegularExpression(QStringLiteral("[_-]")));
  // The country is the last part, so "zh_Hans_CN" works too; a name with one part, such as "C",
  // falls through to the time zone.
  if (parts.size() >= 2) {
    const QString code = parts.last().toUpper();
    auto it = coordinates().constFind(code);
    if (it != coordinates().constEnd()) {
      double diff = std::fmod(std::abs(it->second - zoneLng), 360.0);
      // Takes the shorter way round the globe: 233 degrees apart is really 127.
      diff = std::min(diff, 360.0 - diff);
      if (diff <= 45.0) return *it;
    }
  }
  return {30.0, zoneLng};
}

LatLng _userLatLng() { return _userLatLng(currentUserLocale()); }

// Haversine formula; 12742 is the Earth's mean diameter in km.
double _distanceKm(const LatLng& a, const LatLng& b) {
  const double p1 = qDegreesToRadians(a.first), p2 = qDegreesToRadians(b.first);
  const double dp = p2 - p1, dl = qDegreesToRadians(b.second - a.second);
  const double h =
      std::pow(std::sin(dp / 2), 2) + std::cos(p1) * std::cos(p2) * std::pow(std::sin(dl / 2), 2);
  // Rounding can push h a hair past 1 for antipodal points.
  return 12742.0 * std::asin(std::sqrt(std::clamp(h, 0.0, 1.0)));
}

// JP wins whenever it has a server, wherever the user is. Otherwise countries with at least three
// servers compete, and smaller ones join only if no country has that many: with KR 2 and US 5 the
// answer is US even for a user in Korea.
std::optional<QString> nearestRegion(const QMap<QString, int>& counts) {
  if (counts.isEmpty()) return std::nullopt;
  if (counts.value(QStringLiteral("JP")) > 0) return QStringLiteral("JP");
  QStringList candidates;
  for (auto it = counts.cbegin(); it != counts.cend(); ++it)
    if (it.value() > 2) candidates << it.key();
  if (candidates.isEmpty()) candidates = counts.keys();

  const LatLng user = _userLatLng();
  auto distance = [&](const QString& code) {
    auto it = coordinates().constFind(code.toUpper());
    // A country without coordinates sorts behind all that have them. Two such countries compare as
    // equal distances, so their counts decide.
    return it == coordinates().constEnd() ? std::numeric_limits<double>::infinity()
                                          : _distanceKm(user, *it);
  };
  // The stable sort leaves full ties in the map's order, ascending by code.
  std::stable_sort(candidates.begin(), candidates.end(), [&](const QString& a, const QString& b) {
    const double da = distance(a), db = distance(b);
    if (da != db) return da < db;
    return counts.value(a) > counts.value(b);
  });
  return candidates.first();
}

// The server's own flag is enough; without it the code must be CN or HK, in any case.
bool isChinaNode(const Vpn& server) {
  if (server.isChina) return true;
  const QString c = server.countryCode.toUpper();
  return c == QLatin1String("CN") || c == QLatin1String("HK");
}

// JP, then US, then larger counts, then code: DE 9, FR 9, JP 1, US 1 gives JP, US, DE, FR. Map
// keys are unique, so the last comparison leaves no ties and the result is repeatable.
QStringList sortRegions(const QMap<QString, int>& counts) {
  QStringList codes = counts.keys();
  std::sort(codes.begin(), codes.end(), [&](const QString& a, const QString& b) {
    const int ra = preferredRank(a), rb = preferredRank(b);
    if (ra != rb) return ra < rb;
    const int ca = counts.value(a), cb = counts.value(b);
    if (ca != cb) return ca > cb;
    return a < b;
  });
  return codes;
}

QString countryDisplayName(const QString& code, const QString& countryNames,
                           const QString& language) {
  const QString c = code.toUpper();
  const QString lang = language.isEmpty() ? AppTranslations::currentCode() : language;
  if (lang == QLatin1String("zh")) {
    auto it = chineseNames().constFind(c);
    if (it != chineseNames().constEnd()) return *it;
  }
  // Also reached in Chinese when the code is not in the Chinese table.
  auto en = englishNames().constFind(c);
  if (en != englishNames().constEnd()) return *en;
  const int blank = countryNames.indexOf(QLatin1Char(' '));
  return blank < 0 ? countryNames : countryNames.left(blank);
}

}  // namespace country
