// Texts both socket files give: addresses and the system's error messages.
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <string>

#include "core/engine/model/addr.h"
#include "core/engine/networkio/socket.h"

namespace engine::networkio {

std::string addrText(const sockaddr_storage& ss) {
  // Sized for the longest IPv6 text with its terminator, so IPv4 fits too.
  char host[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    auto* sin = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &sin->sin_addr, host, sizeof host);
    // Ports are stored in network byte order: 443 is the bytes 01 BB, which a little-endian
    // machine would read as 47873 without ntohs.
    return model::JoinHostPort(host, std::to_string(ntohs(sin->sin_port)));
  }
  if (ss.ss_family == AF_INET6) {
    auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &sin6->sin6_addr, host, sizeof host);
    return model::JoinHostPort(host, std::to_string(ntohs(sin6->sin6_port)));
  }
  return "";
}

std::string lowerFirstLetter(std::string text) {
  // A second capital marks an acronym: "Connection refused" becomes "connection refused", while
  // "RPC failed" stays as it is.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

}  // namespace engine::networkio
