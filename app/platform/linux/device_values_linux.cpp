/*
 * Reads the machine's identity from system files and the C library, with a fallback where a source
 * is missing. Only machineId() can answer none; the others give an empty or generic string.
 */
#include "app/platform/device_values.h"

#include <pwd.h>
#include <unistd.h>
#include <QByteArray>
#include <QCryptographicHash>
#include <QMessageAuthenticationCode>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <string>

namespace device_values {
namespace {

// A file that cannot be opened gives an empty string, which isMachineId() then rejects.
std::string firstLine(const char* path) {
  std::ifstream in(path);
  std::string line;
  if (in) std::getline(in, line);
  while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
  return line;
}

// Accepts exactly 32 hex digits that are not all zero, so an empty or half-written file does not
// become an identity shared by many machines.
bool isMachineId(const std::string& s) {
  if (s.size() != 32) return false;
  for (char c : s)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return s.find_first_not_of('0') != std::string::npos;
}

}  // namespace

std::optional<std::string> machineId() {
  std::string id = firstLine("/etc/machine-id");
  if (!isMachineId(id)) id = firstLine("/var/lib/dbus/machine-id");
  if (!isMachineId(id)) return std::nullopt;
  // machine-id(5): the raw id must not leave the machine; hand out an
  // app-specific id derived with a keyed hash instead (stable per machine).
  const QByteArray mac = QMessageAuthenticationCode::hash(
      QByteArray::fromStdString(id), QByteArrayLiteral("velmoravpn-device-id-v1"),
      QCryptographicHash::Sha256);
  // The first 16 bytes of the hash become 32 hex digits. Changing the key text above would give
  // every machine a new identity.
  return mac.left(16).toHex().toStdString();
}

std::string computerName() {
  char buf[256] = {};
  // One byte is held back from the zeroed buffer, so even a cut-off name stays terminated.
  if (gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

std::string userName() {
  if (const passwd* pw = getpwuid(geteuid()); pw && pw->pw_name) return pw->pw_name;
  const char* env = std::getenv("USER");
  return env ? env : "";
}

std::string osProductName() {
  std::ifstream in("/etc/os-release");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("PRETTY_NAME=", 0) != 0) continue;
    // 12 is the length of "PRETTY_NAME="; matching quotes around the value are then stripped.
    std::string v = line.substr(12);
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
      v = v.substr(1, v.size() - 2);
    if (!v.empty()) return v;
  }
  return "Linux";
}

std::string platformName() { return "linux"; }

}  // namespace device_values
