// A time limit on the proxy's event loop: unless disarmed first, `expire`
// runs once `after` has passed (it closes a connection, which ends what
// waits on it).
#pragma once

#include <utility>  // before Asio, which uses std::exchange

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <functional>
#include <memory>

namespace core::proxy {

class Deadline {
 public:
  template <class Duration>
  Deadline(boost::asio::any_io_executor ex, Duration after, std::function<void()> expire)
      : timer_(ex, after), armed_(std::make_shared<bool>(true)) {
    timer_.async_wait([armed = armed_, expire = std::move(expire)](boost::system::error_code ec) {
      // A handler already queued when disarmed still sees the flag.
      if (!ec && *armed) expire();
    });
  }
  ~Deadline() { Disarm(); }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  void Disarm() {
    *armed_ = false;
    timer_.cancel();
  }

 private:
  boost::asio::steady_timer timer_;
  std::shared_ptr<bool> armed_;
};

}  // namespace core::proxy
