/*
 * Turns a signal into an ordinary event-loop quit: the handler writes one byte to a socket pair,
 * and a notifier on the other end calls quit() from the event loop.
 */
#include "app/platform/quit_requests.h"

#include <sys/socket.h>
#include <unistd.h>
#include <QCoreApplication>
#include <QSocketNotifier>
#include <csignal>

namespace quit_requests {
namespace {

int wakeFds[2] = {-1, -1};

// Only async-signal-safe work here: one byte into the socket.
void onSignal(int) {
  const char byte = 1;
  [[maybe_unused]] ssize_t n = ::write(wakeFds[0], &byte, 1);
}

}  // namespace

void install(QCoreApplication* app) {
  if (wakeFds[0] >= 0) return;
  // Non-blocking on both ends: the handler cannot stall on a full buffer, and the drain loop below
  // ends once the socket is empty.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, wakeFds) != 0) return;
  auto* notifier = new QSocketNotifier(wakeFds[1], QSocketNotifier::Read, app);
  QObject::connect(notifier, &QSocketNotifier::activated, app, [app] {
    char buf[16];
    while (::read(wakeFds[1], buf, sizeof buf) > 0) {
    }
    app->quit();
  });
  struct sigaction sa = {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &sa, nullptr);
}

}  // namespace quit_requests
