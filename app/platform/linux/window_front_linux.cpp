#include <xcb/xcb.h>

#include <QGuiApplication>
#include <QWindow>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "app/platform/window_front.h"

namespace window_front {
namespace {

xcb_atom_t atom(xcb_connection_t* c, const char* name) {
  const std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, strlen(name), name), nullptr), &std::free);
  return reply ? reply->atom : XCB_ATOM_NONE;
}

// A window manager that follows the EWMH names its window on the root.
bool windowManagerRuns(xcb_connection_t* c, xcb_window_t root) {
  const std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)> reply(
      xcb_get_property_reply(
          c,
          xcb_get_property(c, 0, root, atom(c, "_NET_SUPPORTING_WM_CHECK"), XCB_ATOM_WINDOW, 0, 1),
          nullptr),
      &std::free);
  return reply && xcb_get_property_value_length(reply.get()) > 0;
}

// The launch time in a startup id ("…_TIME<server time>"), else 0 (now).
uint32_t launchTime(const QString& token) {
  const qsizetype at = token.lastIndexOf(QLatin1String("_TIME"));
  return at < 0 ? 0 : token.mid(at + 5).toUInt();
}

// X11: Qt asks with the time of the app's last X event, which a window that
// took the focus since then has beaten. The window manager is asked as a
// pager asks (source 2: the user's request); without one the focus is set
// at the server's current time.
void activateOnX11(QWindow* window, const QString& token) {
  auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  if (!x11 || !x11->connection()) return;
  xcb_connection_t* c = x11->connection();
  const auto id = static_cast<xcb_window_t>(window->winId());
  const std::unique_ptr<xcb_query_tree_reply_t, decltype(&std::free)> tree(
      xcb_query_tree_reply(c, xcb_query_tree(c, id), nullptr), &std::free);
  if (!tree) return;
  if (windowManagerRuns(c, tree->root)) {
    xcb_client_message_event_t event = {};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = id;
    event.type = atom(c, "_NET_ACTIVE_WINDOW");
    event.data.data32[0] = 2;
    event.data.data32[1] = launchTime(token);
    xcb_send_event(c, 0, tree->root,
                   XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&event));
  } else {
    xcb_set_input_focus(c, XCB_INPUT_FOCUS_PARENT, id, XCB_CURRENT_TIME);
  }
  xcb_flush(c);
}

}  // namespace

void allowHandOver() {}

void takeForeground(QWindow* window, const QString& token) {
  // Wayland compositors take the token of the start the user made.
  if (!token.isEmpty() && QGuiApplication::platformName() == QLatin1String("wayland"))
    qputenv("XDG_ACTIVATION_TOKEN", token.toUtf8());
  window->requestActivate();
  activateOnX11(window, token);
}

}  // namespace window_front
