/*
 * Returns the version and build number fixed at compile time.
 */
#include "app/base/app_info.h"

#include "app_version.h"

QString AppInfo::version() { return QStringLiteral(VELMORA_APP_VERSION); }
QString AppInfo::buildNumber() { return QStringLiteral(VELMORA_APP_BUILD_NUMBER); }
