/*
 * Turns a Winsock error code into text, first from a fixed table, then from the system's message,
 * and last as the bare number.
 */
#include "core/engine/runtimex/socket_error_win.h"

#include <winsock2.h>
#include <windows.h>

namespace engine::runtimex {

std::string SocketErrorText(int e) {
  switch (e) {
    case WSAECONNREFUSED: return "Connection refused";
    case WSAEADDRINUSE: return "Address already in use";
    case WSAEADDRNOTAVAIL: return "Cannot assign requested address";
    case WSAECONNRESET: return "Connection reset by peer";
    case WSAECONNABORTED: return "Software caused connection abort";
    case WSAETIMEDOUT: return "Connection timed out";
    case WSAENETUNREACH: return "Network is unreachable";
    case WSAEHOSTUNREACH: return "No route to host";
    case WSAENETDOWN: return "Network is down";
    case WSAENOTCONN: return "Transport endpoint is not connected";
    case WSAEACCES: return "Permission denied";
    case WSAEMSGSIZE: return "Message too long";
    case WSAENOBUFS: return "No buffer space available";
    case WSAEAFNOSUPPORT: return "Address family not supported by protocol";
    case WSAEMFILE: return "Too many open files";
    default: break;
  }
  char* msg = nullptr;
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the call stores a pointer it allocated, hence the cast of
  // &msg and the LocalFree once the text is copied. On failure msg stays null.
  FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(e), 0, reinterpret_cast<LPSTR>(&msg), 0, nullptr);
  std::string text = msg != nullptr ? msg : std::string();
  if (msg != nullptr) LocalFree(msg);
  // System messages usually end in a full stop and a line break, which would split a longer error
  // line. If nothing remains, the number stands in.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.'))
    text.pop_back();
  return text.empty() ? "winsock error " + std::to_string(e) : text;
}

}  // namespace engine::runtimex
