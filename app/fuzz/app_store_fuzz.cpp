// Any content of the app's store file reads at start-up without a crash:
// the box, then every value and record the app reads from it. Whatever was
// read is written back and reads again the same, so a start never changes
// what the store holds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <QDir>
#include <QFile>

#include "app/backend/psiphon_config.h"
#include "app/backend/recommend_app.h"
#include "app/backend/settings_model.h"
#include "app/backend/user_model.h"
#include "app/backend/vpn.h"
#include "app/fuzz/fuzz_support.h"
#include "app/store/pref.h"

namespace {

// Every key with what a read gives for it.
QVariantMap snapshot(const PrefBox& box) {
  QVariantMap out;
  for (const QString& key : box.keys()) out.insert(key, box.value(key));
  return out;
}

void readAsAtStart() {
  Pref::lan();
  Pref::isDarkMode();
  Pref::vpnMode();
  Pref::token();
  Pref::isLoggedIn();
  Pref::userModel();
  Pref::settingsModel();
  Pref::vpn();
  Pref::recentServers();
  PsiphonConfig::fromJsonText(Pref::psiphonConfigJson()).usable();
  Pref::psiphonRegion();
  Pref::totalConnectionTime();
  Pref::totalDataUsage();
  Pref::isVpnConnected();
  Pref::isIntro();
  Pref::skippedUpdate();
  Pref::popupShown();
  RecommendApp::listFromJson(Pref::recommendAppsJson());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The session token stays in the store file, never the desktop's keyring.
  setenv("VELMORA_SECRET_STORE", "file", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const QString folder = fuzz_support::scratchFolder();
  const QString file = QDir(folder).filePath(QStringLiteral("data.velmora.json"));
  {
    QFile f(file);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) std::abort();
    f.write(reinterpret_cast<const char*>(data), static_cast<qint64>(size));
  }
  Pref::initializeStore(folder);
  readAsAtStart();
  const QVariantMap first = snapshot(*Pref::box());
  if (!Pref::box()->flush()) std::abort();
  Pref::closeStore();
  Pref::initializeStore(folder);
  if (snapshot(*Pref::box()) != first) std::abort();
  Pref::closeStore();
  QDir(folder).removeRecursively();
  QDir().mkpath(folder);
  return 0;
}
