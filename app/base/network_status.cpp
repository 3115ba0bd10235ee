/*
 * Answers whether a network is present, asking the override first and then Qt's backend, which is
 * loaded on first need.
 */
#include "app/base/network_status.h"

#include <QNetworkInformation>

namespace NetworkStatus {
namespace {
std::function<bool()>& override() {
  static std::function<bool()> f;
  return f;
}
}  // namespace

bool hasNetwork() {
  if (override()) return override()();
  if (!QNetworkInformation::instance() &&
      !QNetworkInformation::loadBackendByFeatures(QNetworkInformation::Feature::Reachability)) {
    return true;
  }
  const auto* info = QNetworkInformation::instance();
  // Anything but a definite Disconnected counts as a network, including Unknown and local-only
  // reachability.
  return !info || info->reachability() != QNetworkInformation::Reachability::Disconnected;
}

void setOverride(std::function<bool()> f) { override() = std::move(f); }

}  // namespace NetworkStatus
