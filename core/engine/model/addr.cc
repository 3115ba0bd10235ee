/*
 * Splits and joins "host:port" text without resolving names or checking the host. Brackets are
 * dropped on splitting and put back on joining only when the host holds a colon, so "[a]:1" comes
 * back as "a:1".
 */
#include "core/engine/model/addr.h"

#include <algorithm>

namespace engine::model {

bool SplitHostPort(std::string_view address, std::string* host, std::string* port) {
  std::string_view h, p;
  if (!address.empty() && address.front() == '[') {
    const size_t close = address.find(']');
    if (close == std::string_view::npos || close + 1 >= address.size() ||
        address[close + 1] != ':') {
      return false;
    }
    h = address.substr(1, close - 1);
    p = address.substr(close + 2);
  } else {
    const size_t colon = address.rfind(':');
    if (colon == std::string_view::npos ||
        address.find(':') != colon) {  // a bare IPv6 address needs brackets
      return false;
    }
    h = address.substr(0, colon);
    p = address.substr(colon + 1);
  }
  // The length and digit tests run first, so stoi sees at most 99999 and cannot throw; "70000"
  // then fails on its value. The outputs are written only after this check.
  if (p.empty() || p.size() > 5 ||
      !std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
      std::stoi(std::string(p)) > 65535) {
    return false;
  }
  *host = std::string(h);
  *port = std::string(p);
  return true;
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out = "[";
    out.append(host);
    out += "]";
  } else {
    out = std::string(host);
  }
  out += ":";
  out.append(port);
  return out;
}

}  // namespace engine::model
