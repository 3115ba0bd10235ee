// Plain sockets for tests that play a peer, on Linux and Windows alike: the
// few socket calls whose names or argument types differ between POSIX and
// Winsock, nothing more. Test code only.
#pragma once

#include <chrono>
#include <cstddef>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace testsock {

#ifdef _WIN32
using Socket = SOCKET;
inline constexpr Socket kNone = INVALID_SOCKET;
inline constexpr int kShutWrite = SD_SEND;
inline constexpr int kNoSignal = 0;
using Length = int;
#else
using Socket = int;
inline constexpr Socket kNone = -1;
inline constexpr int kShutWrite = SHUT_WR;
inline constexpr int kNoSignal = MSG_NOSIGNAL;
using Length = socklen_t;
#endif

// A new socket of `type` (SOCK_STREAM, SOCK_DGRAM) for IPv4, not inherited
// by child processes.
inline Socket open(int type) {
#ifdef _WIN32
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
  return ::WSASocketW(AF_INET, type, 0, nullptr, 0,
                      WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
#else
  return ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
#endif
}

inline void close(Socket s) {
#ifdef _WIN32
  ::closesocket(s);
#else
  ::close(s);
#endif
}

// Reads (recv, recvfrom, accept) give up after `t`.
inline void setReceiveTimeout(Socket s, std::chrono::milliseconds t) {
#ifdef _WIN32
  DWORD ms = static_cast<DWORD>(t.count());
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
#else
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(t.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((t.count() % 1000) * 1000);
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
#endif
}

inline long send(Socket s, const void* data, size_t n, int flags = kNoSignal) {
  return ::send(s, static_cast<const char*>(data), static_cast<int>(n), flags);
}
inline long recv(Socket s, void* data, size_t n) {
  return ::recv(s, static_cast<char*>(data), static_cast<int>(n), 0);
}
inline long sendTo(Socket s, const void* data, size_t n, const sockaddr* to, Length toLen) {
  return ::sendto(s, static_cast<const char*>(data), static_cast<int>(n), 0, to, toLen);
}
inline long recvFrom(Socket s, void* data, size_t n, sockaddr* from, Length* fromLen) {
  return ::recvfrom(s, static_cast<char*>(data), static_cast<int>(n), 0, from, fromLen);
}

}  // namespace testsock
