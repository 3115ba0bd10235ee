/*
 * Accepts clients on one event loop and serves each as a coroutine. serveProxy spawns acceptLoop,
 * which spawns a handleClient per socket; that peeks at the first byte and passes its Client to
 * handleSocks5 or handleHTTP. A SOCKS5 or CONNECT request is dialled through the tunnel and
 * answered, then pipe relays until either side ends. Requests are read by way of Client::buf, so
 * bytes that arrive early stay in order for the next reader or the relay. Closing a socket is how
 * a deadline, the listener or the other relay direction stops a coroutine: its pending operation
 * fails and it returns.
 */
#include "core/proxy/proxy.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <cstdio>
#include <cstring>

#include "core/engine/bytesx/bytesx.h"
#include "core/engine/model/addr.h"
#include "core/proxy/deadline.h"
#include "core/thread_name.h"

// Awaited results go into a variable before they are tested: GCC 12 ends
// the temporaries of a co_await inside a condition too early.

namespace core::proxy {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using asio::ip::tcp;
using boost::system::error_code;
using engine::Error;

namespace {

constexpr size_t kReadChunk = 16 * 1024;
constexpr size_t kRelayBuffer = 16 * 1024;

// False can also mean that part of the data went out. The bytes must live until the write ends;
// callers keep them in their own suspended frames.
awaitable<bool> writeAll(Client& c, const void* data, size_t len) {
  error_code ec;
  co_await asio::async_write(c.socket, asio::buffer(data, len),
                             asio::redirect_error(use_awaitable, ec));
  co_return !ec;
}

// Exactly `len` bytes from the client, buffered ones first.
awaitable<bool> readExact(Client& c, uint8_t* out, size_t len) {
  // One fill may bring more than was asked for. If greeting and request arrive together as 05 01
  // 00 05 01..., a read of 2 takes 05 01 and leaves the rest buffered.
  while (c.buf.size() < len) {
    bool ok1 = co_await fill(c);
    if (!ok1) co_return false;
  }
  std::memcpy(out, c.buf.data().data(), len);
  c.buf.consume(len);
  co_return true;
}

awaitable<bool> socksReply(Client& c, uint8_t code) {
  const uint8_t reply[10] = {0x05, code, 0x00, 0x01, 0, 0, 0, 0, 0, 0};
  auto result = co_await writeAll(c, reply, sizeof reply);
  co_return result;
}

awaitable<std::tuple<Error, std::unique_ptr<Stream>>> dialWithTimeout(TunnelNet& tunnel,
                                                                      std::string address) {
  auto ex = co_await asio::this_coro::executor;
  auto result = co_await asyncDial(tunnel, ex, address, kDialTimeout, use_awaitable);
  co_return result;
}

// Errors after which the acceptor can still be used. Others, such as the one a closed acceptor
// gives, end acceptLoop.
bool transientAcceptError(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
         ec == boost::system::errc::too_many_files_open_in_system;
}

awaitable<void> acceptLoop(Listener& listener) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    error_code ec;
    tcp::socket s =
        co_await listener.Acceptor().async_accept(asio::redirect_error(use_awaitable, ec));
    if (ec) {
      if (!transientAcceptError(ec)) co_return;
      // Out of descriptors or an aborted handshake: go on after a pause.
      asio::steady_timer pause(ex, std::chrono::milliseconds(50));
      co_await pause.async_wait(asio::redirect_error(use_awaitable, ec));
      continue;
    }
    s.set_option(tcp::no_delay(true), ec);
    try {
      // The socket moves into the coroutine's frame, and allocating that frame may throw, hence
      // the try.
      asio::co_spawn(ex, handleClient(std::move(s), listener), asio::detached);
    } catch (const std::exception&) {
      // Out of memory: this client is dropped, the others go on.
    }
  }
}

awaitable<void> copyUp(Client& c, Stream& remote) {
  error_code ec;
  // These bytes precede whatever the socket still holds, so they must go out before the first
  // read.
  if (c.buf.size() > 0) {
    // Bytes the client sent right behind its request.
    co_await asio::async_write(remote, c.buf.data(), asio::redirect_error(use_awaitable, ec));
    if (ec) co_return;
    c.buf.consume(c.buf.size());
  }
  std::array<uint8_t, kRelayBuffer> buf;
  for (;;) {
    size_t n = co_await c.socket.async_read_some(asio::buffer(buf),
                                                 asio::redirect_error(use_awaitable, ec));
    if (ec) co_return;
    // The next read waits until this chunk is written, so a slow remote holds the client back
    // instead of filling memory.
    co_await asio::async_write(remote, asio::buffer(buf.data(), n),
                               asio::redirect_error(use_awaitable, ec));
    if (ec) co_return;
  }
}

awaitable<void> copyDown(Stream& remote, Client& c) {
  error_code ec;
  std::array<uint8_t, kRelayBuffer> buf;
  for (;;) {
    size_t n =
        co_await remote.async_read_some(asio::buffer(buf), asio::redirect_error(use_awaitable, ec));
    if (ec) co_return;
    co_await asio::async_write(c.socket, asio::buffer(buf.data(), n),
                               asio::redirect_error(use_awaitable, ec));
    if (ec) co_return;
  }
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
    // Strictly longer, so the first of equal runs wins: 2001:db8:0:0:1:0:0:1 has runs of two at
    // groups 2 and 5 and becomes 2001:db8::1:0:0:1.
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
    // After "::" no further colon is due.
    if (!out.empty() && out.back() != ':') out.push_back(':');
    std::snprintf(buf, sizeof buf, "%x", g[i]);
    out += buf;
  }
  return out;
}

void serveProxy(Listener& listener, TunnelNet& tunnel, std::shared_ptr<Transport> transport) {
  nameThisThread("proxy-loop");
  // Set before the accept loop starts, so that the first client finds a tunnel and a transport.
  listener.Use(tunnel, std::move(transport));
  auto& io = listener.Context();
  asio::co_spawn(io, acceptLoop(listener), asio::detached);
  for (;;) {
    try {
      // run() returns when no work is left. After an exception it may be called again without a
      // restart().
      io.run();
      return;
    } catch (const std::exception&) {
      // A handler ran out of memory: that work is lost, the loop goes on.
    }
  }
}

awaitable<bool> fill(Client& c) {
  error_code ec;
  size_t n = co_await c.socket.async_read_some(c.buf.prepare(kReadChunk),
                                               asio::redirect_error(use_awaitable, ec));
  c.buf.commit(n);
  co_return !ec && n > 0;
}

awaitable<void> handleClient(tcp::socket socket, Listener& listener) {
  Client c(std::move(socket), listener.Tunnel());
  // Known to the listener while open, so that closing it ends this client.
  struct Registration {
    Listener& l;
    Stream* s;
    // Runs before `c` is destroyed, on a throw too, so the listener never keeps a pointer to a
    // dead socket.
    ~Registration() { l.Clients().erase(s); }
  } reg{listener, &c.socket};
  listener.Clients().insert(&c.socket);
  bool ok2 = co_await fill(c);
  if (ok2) {
    // Only peeked at: the handler parses the request from its first byte.
    uint8_t first = *static_cast<const uint8_t*>(c.buf.data().data());
    if (first == 0x05) {
      co_await handleSocks5(c);
    } else {
      // Held for the whole client: a new transport may be set meanwhile.
      std::shared_ptr<Transport> transport = listener.SharedTransport();
      co_await handleHTTP(c, *transport);
    }
  }
  c.socket.Close();
}

awaitable<void> handleSocks5(Client& c) {
  auto ex = co_await asio::this_coro::executor;
  // Expiry closes the client's socket, so a pending read or write fails and the handler leaves by
  // its usual path. The dial counts towards the limit as well.
  Deadline deadline(ex, kSocksNegotiationDeadline, [&c] { c.socket.Close(); });
  uint8_t hdr[4];
  bool ok3 = co_await readExact(c, hdr, 2);
  if (!ok3) co_return;  // version and method count, unchecked
  uint8_t methods[255];
  // The count is one byte, so at most 255 methods fit the array. They are read only to get past
  // them.
  bool ok4 = co_await readExact(c, methods, hdr[1]);
  if (!ok4) co_return;
  const uint8_t noAuth[2] = {0x05, 0x00};
  bool ok5 = co_await writeAll(c, noAuth, 2);
  if (!ok5) co_return;

  bool ok6 = co_await readExact(c, hdr, 4);
  if (!ok6) co_return;
  if (hdr[1] != 0x01) {
    co_await socksReply(c, 0x07);  // only CONNECT
    co_return;
  }
  const uint8_t atyp = hdr[3];
  if (atyp != 0x01 && atyp != 0x03 && atyp != 0x04) {
    co_await socksReply(c, 0x08);
    co_return;
  }
  // For a name, 16 is replaced by the length byte below.
  size_t addrLen = atyp == 0x01 ? 4 : 16;
  if (atyp == 0x03) {
    uint8_t len = 0;
    bool gotLen = co_await readExact(c, &len, 1);
    if (!gotLen) co_return;
    addrLen = len;
  }
  // The address (a name for type 03), then two bytes of port.
  uint8_t addr[255 + 2];
  bool gotAddr = co_await readExact(c, addr, addrLen + 2);
  if (!gotAddr) co_return;
  std::string host = atyp == 0x03 ? std::string(reinterpret_cast<const char*>(addr), addrLen)
                                  : ipText(addr, addrLen);
  // The port is big-endian: 01 bb gives 443. An IPv6 host gets brackets, as in
  // "[2001:db8::1]:443".
  std::string dest =
      engine::model::JoinHostPort(host, std::to_string(engine::bytesx::GetUint16(addr + addrLen)));

  auto dialed = co_await dialWithTimeout(c.tunnel, dest);
  Error err = std::move(std::get<0>(dialed));
  std::unique_ptr<Stream> remote = std::move(std::get<1>(dialed));
  if (err) {
    co_await socksReply(c, 0x05);  // whatever the cause
    co_return;
  }
  bool ok12 = co_await socksReply(c, 0x00);
  if (!ok12) {
    remote->Close();
    co_return;
  }
  // Left armed, the deadline would cut the relay 30 seconds after the handshake began.
  deadline.Disarm();
  co_await pipe(c, *remote);
  remote->Close();
}

awaitable<void> handleConnect(Client& c, std::string target) {
  if (target.find(':') == std::string::npos) target += ":443";
  auto dialed = co_await dialWithTimeout(c.tunnel, target);
  Error err = std::move(std::get<0>(dialed));
  std::unique_ptr<Stream> remote = std::move(std::get<1>(dialed));
  if (err) {
    co_await writeStatus(c, 502);
    co_return;
  }
  static const char ok[] = "HTTP/1.1 200 Connection Established\r\n\r\n";
  // `sizeof ok` counts the terminating NUL, which must not be sent.
  bool ok13 = co_await writeAll(c, ok, sizeof ok - 1);
  if (!ok13) {
    remote->Close();
    co_return;
  }
  co_await pipe(c, *remote);
  remote->Close();
}

awaitable<void> writeStatus(Client& c, int code) {
  const char* reason = code == 400 ? "Bad Request" : code == 502 ? "Bad Gateway" : "Error";
  std::string resp = "HTTP/1.1 " + std::to_string(code) + " " + reason +
                     "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  // The result is dropped: the reply is the last thing this client gets.
  co_await writeAll(c, resp.data(), resp.size());
}

awaitable<void> pipe(Client& c, Stream& remote) {
  auto ex = co_await asio::this_coro::executor;
  // The upward copy runs as its own coroutine; this one copies downward,
  // then waits for the other, which closing both sides ends.
  struct Up {
    // The timer never expires by itself; cancelling it is the signal that wakes pipe.
    explicit Up(asio::any_io_executor ex) : wake(ex, asio::steady_timer::time_point::max()) {}
    bool done = false;
    asio::steady_timer wake;
  };
  auto up = std::make_shared<Up>(ex);
  auto endBoth = [&c, &remote] {
    c.socket.Close();
    remote.Close();
  };
  // The lambda itself is passed, not its awaitable, so that co_spawn keeps the captures alive
  // while the coroutine runs.
  asio::co_spawn(
      ex,
      [&c, &remote, up, endBoth]() -> awaitable<void> {
        try {
          co_await copyUp(c, remote);
        } catch (const std::exception&) {
        }
        endBoth();
        // Set before the cancel, which is lost if pipe is not waiting yet; pipe then sees the flag
        // instead.
        up->done = true;
        up->wake.cancel();
      },
      asio::detached);
  try {
    co_await copyDown(remote, c);
  } catch (const std::exception&) {
  }
  // No half-close: whichever side finished first ends the relay.
  endBoth();
  // The upward copy refers to `c` and `remote`, so pipe may not return before it has ended.
  while (!up->done) {
    error_code ec;
    co_await up->wake.async_wait(asio::redirect_error(use_awaitable, ec));
  }
}

}  // namespace core::proxy
