/*
 * Works out the backend's base address and builds the other addresses from it. An override set in
 * code wins over the command line, which wins over the environment, and the built-in host serves
 * when these give nothing. The choice is made anew on each call, so a changed override affects the
 * next address built.
 */
#include "app/base/config.h"

#include <QCoreApplication>
#include <QStringList>
#include <QUrl>
#include <optional>

#include "app/base/app_translations.h"

#ifndef VELMORA_HOST_URL
#define VELMORA_HOST_URL "https://api.velmoravpn.example"
#endif
#ifndef VELMORA_IP_DETAILS_URL
#define VELMORA_IP_DETAILS_URL ""
#endif

namespace {

std::optional<QString>& explicitOverride() {
  static std::optional<QString> o;
  return o;
}

QString withoutTrailingSlash(QString s) {
  while (s.endsWith(QLatin1Char('/'))) s.chop(1);
  return s;
}

// Only plain http(s) addresses are taken, so a stray value cannot point the
// app at a file or another scheme.
QString checked(const QString& candidate) {
  const QUrl url(candidate.trimmed());
  // A value such as "myhost:8080" fails here: it parses as scheme "myhost" with no host, so the
  // http prefix is required.
  if (!url.isValid() || url.host().isEmpty()) return {};
  if (url.scheme() != QLatin1String("http") && url.scheme() != QLatin1String("https")) return {};
  return withoutTrailingSlash(candidate.trimmed());
}

}  // namespace

void Config::setHostOverride(const QString& base) {
  if (base.isEmpty()) {
    explicitOverride().reset();
  } else {
    explicitOverride() = withoutTrailingSlash(base);
  }
}

// The first --api-base option with a value decides. If checked() rejects that value the result is
// empty and hostUrl() uses the built-in host, without looking at the environment.
QString Config::_override() {
  if (explicitOverride()) return *explicitOverride();
  if (QCoreApplication::instance()) {
    const QStringList args = QCoreApplication::arguments();
    for (int i = 1; i < args.size(); ++i) {
      if (args[i] == QLatin1String("--api-base") && i + 1 < args.size())
        return checked(args[i + 1]);
      // 11 is the length of "--api-base=", so mid() leaves just the value.
      if (args[i].startsWith(QLatin1String("--api-base="))) return checked(args[i].mid(11));
    }
  }
  return checked(qEnvironmentVariable("VELMORA_API_BASE"));
}

QString Config::hostUrl() {
  const QString o = _override();
  return o.isEmpty() ? withoutTrailingSlash(QStringLiteral(VELMORA_HOST_URL)) : o;
}

QString Config::apiUrl() { return hostUrl() + QStringLiteral("/api/"); }

QString Config::termsCondition() { return hostUrl() + QStringLiteral("/terms-and-condition"); }

QString Config::appName() { return AppTranslations::appName(); }

QString Config::defaultCustomerServiceUrl() {
  return hostUrl() + QStringLiteral("/customer-service");
}

QString Config::ipDetailsUrl() {
  const QString env = checked(qEnvironmentVariable("VELMORA_IP_DETAILS_URL"));
  if (!env.isEmpty()) return env;
  const QString built = checked(QStringLiteral(VELMORA_IP_DETAILS_URL));
  if (!built.isEmpty()) return built;
  return apiUrl() + QStringLiteral("ip-details");
}
