#include "core/proxy/proxy.h"

#include <cstdio>
#include <system_error>
#include <thread>

#include "core/engine/runtimex/chan.h"
#include "core/engine/runtimex/context.h"

namespace core::proxy {

using engine::Error;
using engine::runtimex::Chan;
using engine::runtimex::Clock;
using engine::runtimex::Context;

namespace {

void writeAll(Conn& c, const uint8_t* data, size_t len) { (void)c.Write(data, len); }

void socksReply(Conn& c, uint8_t code) {
  const uint8_t reply[10] = {0x05, code, 0x00, 0x01, 0, 0, 0, 0, 0, 0};
  writeAll(c, reply, sizeof reply);
}

engine::Result<std::unique_ptr<Conn>> dialWithTimeout(std::string_view address) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kDialTimeout);
  auto conn = dialTunnel(ctx, "tcp", address);
  cancel();
  return conn;
}

}  // namespace

std::string ipText(const uint8_t* a, size_t len) {
  char buf[64];
  if (len == 4) {
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
    return buf;
  }
  if (len != 16) return {};
  bool mapped = true;
  for (int i = 0; i < 10; ++i) mapped = mapped && a[i] == 0;
  if (mapped && a[10] == 0xff && a[11] == 0xff) return ipText(a + 12, 4);
  uint16_t g[8];
  for (int i = 0; i < 8; ++i) g[i] = static_cast<uint16_t>(a[2 * i] << 8 | a[2 * i + 1]);
  // The longest run of two or more zero groups becomes "::" (the first if
  // tied).
  int bestStart = -1, bestLen = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    if (j - i > bestLen && j - i >= 2) {
      bestStart = i;
      bestLen = j - i;
    }
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      out += "::";
      i += bestLen - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out.push_back(':');
    std::snprintf(buf, sizeof buf, "%x", g[i]);
    out += buf;
  }
  return out;
}

void serveProxy(Listener& listener) {
  for (;;) {
    auto conn = listener.Accept();
    if (!conn.Ok()) return;
    try {
      std::thread(handleClient, std::move(*conn)).detach();
    } catch (const std::exception&) {
      // Out of threads or memory: this client is dropped (its connection
      // closes with the moved-from handle), the others go on.
    }
  }
}

void handleClient(std::unique_ptr<Conn> conn) {
  // Running out of memory ends this client only.
  try {
    BufferedReader reader(*conn, 4096);
    uint8_t first = 0;
    auto n = reader.Peek(&first);
    if (n.Ok() && *n == 1) {
      if (first == 0x05) {
        handleSocks5(*conn, reader);
      } else {
        handleHTTP(*conn, reader);
      }
    }
  } catch (const std::exception&) {
  }
  conn->Close();
}

void handleSocks5(Conn& conn, BufferedReader& reader) {
  conn.SetDeadline(Clock::now() + kSocksNegotiationDeadline);
  uint8_t hdr[4];
  if (reader.ReadFull(hdr, 2)) return;  // version and method count, unchecked
  uint8_t methods[255];
  if (reader.ReadFull(methods, hdr[1])) return;
  const uint8_t noAuth[2] = {0x05, 0x00};
  if (!conn.Write(noAuth, 2).Ok()) return;

  if (reader.ReadFull(hdr, 4)) return;
  if (hdr[1] != 0x01) {
    socksReply(conn, 0x07);  // only CONNECT
    return;
  }
  std::string host;
  uint8_t addr[255];
  switch (hdr[3]) {
    case 0x01:
      if (reader.ReadFull(addr, 4)) return;
      host = ipText(addr, 4);
      break;
    case 0x03: {
      uint8_t len = 0;
      if (reader.ReadFull(&len, 1)) return;
      if (reader.ReadFull(addr, len)) return;
      host.assign(reinterpret_cast<const char*>(addr), len);
      break;
    }
    case 0x04:
      if (reader.ReadFull(addr, 16)) return;
      host = ipText(addr, 16);
      break;
    default:
      socksReply(conn, 0x08);
      return;
  }
  uint8_t portBytes[2];
  if (reader.ReadFull(portBytes, 2)) return;
  unsigned port = static_cast<unsigned>(portBytes[0]) << 8 | portBytes[1];
  std::string dest = joinHostPort(host, std::to_string(port));

  auto remote = dialWithTimeout(dest);
  if (!remote.Ok()) {
    socksReply(conn, 0x05);  // whatever the cause
    return;
  }
  socksReply(conn, 0x00);
  conn.SetDeadline(std::nullopt);
  pipe(conn, reader, **remote);
  (*remote)->Close();
}

void handleConnect(Conn& conn, BufferedReader& reader, std::string_view target) {
  std::string dest(target);
  if (dest.find(':') == std::string::npos) dest += ":443";
  auto remote = dialWithTimeout(dest);
  if (!remote.Ok()) {
    writeStatus(conn, 502);
    return;
  }
  static const char ok[] = "HTTP/1.1 200 Connection Established\r\n\r\n";
  if (!conn.Write(reinterpret_cast<const uint8_t*>(ok), sizeof ok - 1).Ok()) {
    (*remote)->Close();
    return;
  }
  pipe(conn, reader, **remote);
  (*remote)->Close();
}

void writeStatus(Conn& conn, int code) {
  const char* reason = code == 400 ? "Bad Request" : code == 502 ? "Bad Gateway" : "Error";
  std::string resp = "HTTP/1.1 " + std::to_string(code) + " " + reason +
                     "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  writeAll(conn, reinterpret_cast<const uint8_t*>(resp.data()), resp.size());
}

void pipe(Conn& client, BufferedReader& clientReader, Conn& remote) {
  Chan<int> done(2);
  std::thread up, down;
  // Without a thread for a direction the relay cannot run: it ends, and
  // closing both sides ends whichever copy did start.
  auto endAll = [&] {
    client.Close();
    remote.Close();
    if (up.joinable()) up.join();
    if (down.joinable()) down.join();
  };
  try {
    up = std::thread([&] {
      uint8_t buf[32 * 1024];
      for (;;) {
        auto n = clientReader.Read(buf, sizeof buf);
        if (!n.Ok() || *n == 0) break;
        if (!remote.Write(buf, *n).Ok()) break;
      }
      done.Send(1);
    });
    down = std::thread([&] {
      uint8_t buf[32 * 1024];
      for (;;) {
        auto n = remote.Read(buf, sizeof buf);
        if (!n.Ok() || *n == 0) break;
        if (!client.Write(buf, *n).Ok()) break;
      }
      done.Send(2);
    });
  } catch (const std::system_error&) {
    endAll();
    return;
  }
  done.Recv();
  // No half-close: whichever side finished first ends the relay.
  endAll();
}

}  // namespace core::proxy
