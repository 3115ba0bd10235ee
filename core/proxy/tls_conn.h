// TLS client over any Conn (OpenSSL), for "https" absolute-form requests.
#pragma once

#include <memory>
#include <string>

#include "core/engine/runtimex/chan.h"
#include "core/engine/runtimex/error.h"
#include "core/tunnel_net.h"

namespace core::proxy {

// Runs the handshake with `serverName` as SNI and as the name (or IP
// address) the certificate must match; the chain is checked against the
// system's trust store, plus `caFile` when it is not empty. Fails when the
// handshake has not finished by `deadline`.
// The returned connection is for one caller at a time (TLS records are not
// read and written concurrently here).
engine::Result<std::unique_ptr<Conn>> tlsClient(std::unique_ptr<Conn> raw,
                                                const std::string& serverName,
                                                const std::string& caFile,
                                                engine::runtimex::Clock::time_point deadline);

}  // namespace core::proxy
