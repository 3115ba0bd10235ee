// TLS to "https" origins for the HTTP forwarder (OpenSSL through Asio), over
// a stream through the tunnel.
#pragma once

#include <utility>  // before Asio, which uses std::exchange

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <string>

#include "core/engine/runtimex/error.h"
#include "core/tunnel_net.h"

namespace core::proxy {

// Runs the handshake with `serverName` as SNI and as the name (or IP
// address) the certificate must match; the chain is checked against the
// system's trust store, plus `caFile` when it is not empty. Fails when the
// handshake has not finished within `timeout`. The stream's end without a
// TLS close is read as the end of the stream (bodies delimited by closing).
boost::asio::awaitable<engine::Result<std::unique_ptr<Stream>>> tlsClient(
    std::unique_ptr<Stream> raw, std::string serverName, std::string caFile,
    std::chrono::nanoseconds timeout);

}  // namespace core::proxy
