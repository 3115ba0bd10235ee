// Network addresses: the record a connection reports, and the one splitter
// and joiner of "host:port" text for the whole core.
#pragma once

#include <string>
#include <string_view>

namespace engine::model {

// A network address: Network() is "tcp", "tcp4", "udp", ...; String() is
// "host:port" ("[v6]:port" for IPv6).
class Addr {
 public:
  Addr() = default;
  Addr(std::string network, std::string address)
      : network_(std::move(network)), address_(std::move(address)) {}
  const std::string& Network() const { return network_; }
  const std::string& String() const { return address_; }

 private:
  std::string network_;
  std::string address_;
};

// Splits "host:port" or "[v6]:port" (the host may be empty: ":80"). False
// when the form is wrong: no port, a port that is not a number up to 65535,
// or an IPv6 address without brackets.
bool SplitHostPort(std::string_view address, std::string* host, std::string* port);

// "host:port", with brackets around a host that contains a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace engine::model
