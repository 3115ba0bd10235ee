/*
 * Checks how a context's end and its reason travel from parent to child, and never upwards. The
 * tests build small trees and end them by cancel function, by deadline or through the parent, then
 * look at Done, Err and the stop token. They rely on a cancel running the whole chain of ends on
 * the calling thread, so children can be checked right after it returns. Only ends caused by a
 * running timer need a bounded wait.
 */
#include "core/engine/runtimex/context.h"

#include <gtest/gtest.h>

#include <stop_token>
#include <thread>
#include <vector>

namespace engine::runtimex {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, BackgroundNeverEnds) {
  Context bg = Context::Background();
  EXPECT_FALSE(bg.Done().Fired());
  EXPECT_FALSE(bg.Err());
  EXPECT_EQ(bg.Deadline(), std::nullopt);
}

TEST(ContextTest, CancelEndsChildAndItsChildrenButNotParent) {
  auto [parent, cancelParent] = Context::WithCancel(Context::Background());
  auto [child, cancelChild] = Context::WithCancel(parent);
  auto [grandchild, cancelGrandchild] = Context::WithCancel(child);
  EXPECT_FALSE(child.Err());
  EXPECT_EQ(child.Deadline(), std::nullopt);

  cancelChild();
  EXPECT_TRUE(child.Done().Fired());
  EXPECT_TRUE(child.Err().Is(ErrCanceled));
  EXPECT_EQ(child.Err().Text(), "context canceled");
  EXPECT_TRUE(grandchild.Done().Fired());
  EXPECT_TRUE(grandchild.Err().Is(ErrCanceled));
  EXPECT_FALSE(parent.Done().Fired());
  EXPECT_FALSE(parent.Err());

  cancelChild();  // idempotent
  cancelParent();
  cancelGrandchild();
  EXPECT_TRUE(parent.Err().Is(ErrCanceled));
}

TEST(ContextTest, ChildOfEndedParentStartsEnded) {
  // The deadline already lies in the past, so the parent is ended before WithTimeout returns and
  // no timer is armed.
  auto [parent, cancel] = Context::WithTimeout(Context::Background(), -1s);
  EXPECT_TRUE(parent.Err().Is(ErrDeadlineExceeded));
  // Linking to a parent that has ended runs the end callback at once, so the child copies the
  // parent's reason while it is being created.
  auto [child, cancelChild] = Context::WithCancel(parent);
  EXPECT_TRUE(child.Done().Fired());
  EXPECT_TRUE(child.Err().Is(ErrDeadlineExceeded));
  cancel();
  cancelChild();
  EXPECT_TRUE(child.Err().Is(ErrDeadlineExceeded)) << "the first reason stays";
}

TEST(ContextTest, TimeoutEndsWithDeadlineExceeded) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 20ms);
  ASSERT_TRUE(ctx.Deadline().has_value());
  EXPECT_FALSE(ctx.Err());
  ASSERT_TRUE(ctx.Done().Wait(10s));
  // The timer must not fire early: by the time Done wakes the waiter, the deadline has to have
  // passed.
  EXPECT_GE(Clock::now(), *ctx.Deadline());
  EXPECT_TRUE(ctx.Err().Is(ErrDeadlineExceeded));
  EXPECT_EQ(ctx.Err().Text(), "context deadline exceeded");
  cancel();
  EXPECT_TRUE(ctx.Err().Is(ErrDeadlineExceeded));
}

TEST(ContextTest, ChildDeadlineIsTheEarlierOne) {
  const auto now = Clock::now();
  auto [parent, cancelParent] = Context::WithDeadline(Context::Background(), now + 1h);
  // The parent's deadline at 1h comes before 2h, so this child takes over the 1h and arms no timer
  // of its own.
  auto [later, cancelLater] = Context::WithDeadline(parent, now + 2h);
  auto [sooner, cancelSooner] = Context::WithDeadline(parent, now + 1min);
  auto [plain, cancelPlain] = Context::WithCancel(parent);
  EXPECT_EQ(later.Deadline(), now + 1h);
  EXPECT_EQ(sooner.Deadline(), now + 1min);
  EXPECT_EQ(plain.Deadline(), now + 1h);
  // Adding this duration to the current time would overflow. It is treated as a plain cancel
  // instead, and Background has no deadline to inherit.
  auto [huge, cancelHuge] = Context::WithTimeout(Context::Background(), Clock::duration::max());
  EXPECT_EQ(huge.Deadline(), std::nullopt) << "a huge timeout must not wrap into the past";
  EXPECT_FALSE(huge.Err());
  cancelParent();
  // Both children end with the parent's reason, although sooner also has a timer of its own, still
  // a minute away.
  EXPECT_TRUE(later.Err().Is(ErrCanceled));
  EXPECT_TRUE(sooner.Err().Is(ErrCanceled));
  cancelLater();
  cancelSooner();
  cancelPlain();
  cancelHuge();
}

TEST(ContextTest, ParentTimeoutReachesChildren) {
  auto [parent, cancel] = Context::WithTimeout(Context::Background(), 10ms);
  std::vector<Context> kids;
  std::vector<std::function<void()>> cancels;
  // The parent may time out while this loop runs. Children made before that are ended by its stop
  // request, later ones start ended, and both must report the deadline.
  for (int i = 0; i < 100; ++i) {
    auto [k, c] = Context::WithCancel(parent);
    kids.push_back(k);
    cancels.push_back(c);
  }
  for (auto& k : kids) {
    ASSERT_TRUE(k.Done().Wait(10s));
    EXPECT_TRUE(k.Err().Is(ErrDeadlineExceeded));
  }
  cancel();
  for (auto& c : cancels) {
    c();
  }
}

// The end is also a stop request, made once Err is set; children dropped
// before their parent ends are simply forgotten.
TEST(ContextTest, StopTokenIsRequestedWithTheReasonSet) {
  auto [parent, cancel] = Context::WithCancel(Context::Background());
  for (int i = 0; i < 100; ++i) {
    // The pair dies at the end of each pass. Its cancel function holds only a weak reference, so
    // the state goes too, removing its timer and its link to the parent.
    auto dropped = Context::WithTimeout(parent, 1h);
  }
  auto [child, cancelChild] = Context::WithCancel(parent);
  std::stop_token token = child.StopToken();
  EXPECT_FALSE(token.stop_requested());
  Error seen;
  // The callback runs inside cancel() on this thread, so seen can be read afterwards without a
  // lock.
  std::stop_callback onStop(token, [&, &child = child] { seen = child.Err(); });
  cancel();
  EXPECT_TRUE(token.stop_requested());
  EXPECT_TRUE(seen.Is(ErrCanceled));
  EXPECT_FALSE(Context::Background().StopToken().stop_requested());
  cancelChild();
}

TEST(ContextTest, ConcurrentCancelsAndChildren) {
  for (int round = 0; round < 50; ++round) {
    auto [root, cancelRoot] = Context::WithCancel(Context::Background());
    std::vector<std::thread> ts;
    for (int i = 0; i < 4; ++i) {
      // Children are created, cancelled on even j or just dropped on odd j, while another thread
      // ends the root. Besides the final check, the test needs every join to return, so a deadlock
      // between these paths would hang it.
      ts.emplace_back([&root = root] {
        for (int j = 0; j < 50; ++j) {
          auto [c, cancel] = Context::WithTimeout(root, 1h);
          if (j % 2 == 0) {
            cancel();
          }
        }
      });
    }
    ts.emplace_back(cancelRoot);
    for (auto& t : ts) {
      t.join();
    }
    // Only cancelRoot ends the root; children that end on their own must not affect its reason.
    EXPECT_TRUE(root.Err().Is(ErrCanceled));
  }
}

}  // namespace
}  // namespace engine::runtimex
