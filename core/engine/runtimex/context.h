// Cancellation and deadlines shared by a tree of operations. A Context is a
// cheap handle on shared state; a child ends when its parent ends, when its
// own cancel function runs, or when its deadline passes. The end travels
// down the tree as a std::stop_source's stop request, with the reason.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>

#include "core/engine/runtimex/chan.h"
#include "core/engine/runtimex/error.h"

namespace engine::runtimex {

extern const Error ErrCanceled;          // "context canceled"
extern const Error ErrDeadlineExceeded;  // "context deadline exceeded"

class Context {
 public:
  // Never ends; the root of every tree.
  static Context Background();
  // The returned function ends the child (and its children); idempotent and
  // safe to call from any thread, also after the child already ended.
  static std::pair<Context, std::function<void()>> WithCancel(const Context& parent);
  static std::pair<Context, std::function<void()>> WithTimeout(const Context& parent,
                                                               Clock::duration d);
  // The child's deadline is the earlier of `t` and the parent's.
  static std::pair<Context, std::function<void()>> WithDeadline(const Context& parent,
                                                                Clock::time_point t);

  // Fired once the context ended.
  const Signal& Done() const;
  // Stop is requested once the context ended (for std::jthread and
  // std::stop_callback); Err is set by then.
  std::stop_token StopToken() const;
  // No error until done; then ErrCanceled or ErrDeadlineExceeded.
  Error Err() const;
  std::optional<Clock::time_point> Deadline() const;

  struct State;  // internal

 private:
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

}  // namespace engine::runtimex
