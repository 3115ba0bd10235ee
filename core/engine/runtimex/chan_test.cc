/*
 * Exercises channels, signals and Select with real threads, from single calls to stress runs. The
 * blocking tests share one pattern: start a call on its own thread, check that it is still pending
 * after kSettle, trigger the event that should release it, then require it to finish within
 * kPrompt. The stress tests compare what senders were told with what receivers got, so a lost,
 * repeated or wrongly reported item shows up as a mismatch. Per-thread results are read only after
 * the threads that write them are joined.
 */
#include "core/engine/runtimex/chan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace engine::runtimex {
namespace {

using namespace std::chrono_literals;

// Long enough for a blocked call to have returned if it were not blocked.
constexpr auto kSettle = 50ms;
// Upper bound for anything that should happen promptly.
constexpr auto kPrompt = 10s;

// The explicit async policy matters: a deferred call would not start until get(), and Finishes
// would report it as blocked. The future's destructor waits for the thread, so whatever f captures
// by reference must be declared before the future.
template <typename F>
auto Async(F f) {
  return std::async(std::launch::async, std::move(f));
}

// Only waits; the result stays in the future for a single later get().
template <typename Fut>
bool Finishes(Fut& f, std::chrono::milliseconds within = kPrompt) {
  return f.wait_for(within) == std::future_status::ready;
}

TEST(ChanTest, BufferedKeepsOrderAndBound) {
  Chan<int> c(2);
  EXPECT_EQ(c.Cap(), 2u);
  EXPECT_TRUE(c.TrySend(1));
  EXPECT_TRUE(c.Send(2));
  EXPECT_FALSE(c.TrySend(3)) << "full";
  EXPECT_EQ(c.Len(), 2u);
  EXPECT_EQ(c.TryRecv(), 1);
  EXPECT_EQ(c.Recv(), 2);
  // Starts as true so that the check below proves TryRecv wrote false for an empty but open
  // channel.
  bool closed = true;
  EXPECT_EQ(c.TryRecv(&closed), std::nullopt);
  EXPECT_FALSE(closed);
}

TEST(ChanTest, MoveOnlyItems) {
  Chan<std::unique_ptr<std::string>> c(1);
  ASSERT_TRUE(c.Send(std::make_unique<std::string>("x")));
  auto v = c.Recv();
  ASSERT_TRUE(v && *v);
  EXPECT_EQ(**v, "x");
}

TEST(ChanTest, HandOverWaitsForReceiver) {
  Chan<int> c(0);
  EXPECT_FALSE(c.TrySend(1)) << "a hand-over cannot complete without a receiver";
  auto sent = Async([&] { return c.Send(7); });
  // The thread may not have reached Send yet, so a slow start can make this pass without proving
  // anything, but it cannot fail a channel that blocks correctly.
  EXPECT_FALSE(Finishes(sent, kSettle)) << "Send returned before anyone received";
  // The sender's offer is already held inside the channel or about to be, yet it must not count as
  // buffered.
  EXPECT_EQ(c.Len(), 0u);
  EXPECT_EQ(c.Recv(), 7);
  ASSERT_TRUE(Finishes(sent));
  EXPECT_TRUE(sent.get());
}

TEST(ChanTest, BufferedSendBlocksWhenFull) {
  Chan<int> c(1);
  ASSERT_TRUE(c.Send(1));
  auto sent = Async([&] { return c.Send(2); });
  EXPECT_FALSE(Finishes(sent, kSettle));
  // Taking 1 frees the only slot, which must wake the sender so that 2 goes in behind it.
  EXPECT_EQ(c.Recv(), 1);
  ASSERT_TRUE(Finishes(sent));
  EXPECT_TRUE(sent.get());
  EXPECT_EQ(c.Recv(), 2);
}

// What a blocked Send or Recv does when the channel closes or its cancel fires.
struct InterruptCase {
  std::string name;
  size_t capacity;
  bool blockedIsSender;
  bool viaClose;  // else via cancel
};

// Each row picks who blocks, on which capacity, and what interrupts it. Whichever it is, the
// blocked call has to come back with failure: false from Send, no value from Recv.
class ChanInterruptTest : public ::testing::TestWithParam<InterruptCase> {};

TEST_P(ChanInterruptTest, BlockedCallReturnsAndNothingLeaks) {
  const InterruptCase& tc = GetParam();
  Chan<int> c(tc.capacity);
  Signal cancel;
  // Capacity 2 is filled with 100 and 101; for capacity 0 the loop does nothing, as a Send without
  // a receiver would block right here.
  for (size_t i = 0; i < tc.capacity; ++i) {
    ASSERT_TRUE(c.Send(100 + static_cast<int>(i)));  // fill so Send blocks
  }
  std::future<bool> blocked;
  if (tc.blockedIsSender) {
    blocked = Async([&] { return c.Send(1, &cancel); });
  } else {
    // The receiver rows in the table have capacity 0. This guards against a row with a filled
    // buffer, where Recv would return an item at once instead of blocking.
    if (tc.capacity > 0) {
      GTEST_SKIP() << "receiver only blocks on an empty channel";
    }
    blocked = Async([&] { return c.Recv(&cancel).has_value(); });
  }
  EXPECT_FALSE(Finishes(blocked, kSettle));
  if (tc.viaClose) {
    c.Close();
  } else {
    cancel.Fire();
  }
  ASSERT_TRUE(Finishes(blocked));
  EXPECT_FALSE(blocked.get());
  // The interrupted item was never delivered; buffered ones still drain
  // (after a cancel they are still there, after a close too).
  for (size_t i = 0; i < tc.capacity; ++i) {
    EXPECT_EQ(c.TryRecv(), 100 + static_cast<int>(i));
  }
  bool closed = false;
  EXPECT_EQ(c.TryRecv(&closed), std::nullopt) << "a retracted hand-over was delivered";
  // A cancel ends only the one call and leaves the channel open, while a close is reported once
  // the buffer is drained.
  EXPECT_EQ(closed, tc.viaClose);
}

// The name field becomes the test name's suffix, so it has to be unique and made of characters
// that googletest accepts there.
INSTANTIATE_TEST_SUITE_P(Cases, ChanInterruptTest,
                         ::testing::Values(InterruptCase{"HandOverSenderClosed", 0, true, true},
                                           InterruptCase{"HandOverSenderCanceled", 0, true, false},
                                           InterruptCase{"FullSenderClosed", 2, true, true},
                                           InterruptCase{"FullSenderCanceled", 2, true, false},
                                           InterruptCase{"ReceiverClosed", 0, false, true},
                                           InterruptCase{"ReceiverCanceled", 0, false, false}),
                         [](const auto& info) { return info.param.name; });

TEST(ChanTest, ClosedChannelRefusesSendsButDrains) {
  Chan<int> c(3);
  ASSERT_TRUE(c.Send(1));
  c.Close();
  c.Close();  // idempotent
  EXPECT_TRUE(c.Closed());
  EXPECT_FALSE(c.Send(2));
  EXPECT_FALSE(c.TrySend(2));
  EXPECT_EQ(c.Recv(), 1);
  EXPECT_EQ(c.Recv(), std::nullopt);
  bool closed = false;
  EXPECT_EQ(c.TryRecv(&closed), std::nullopt);
  EXPECT_TRUE(closed);
}

TEST(ChanTest, FiredCancelWinsOverWaitingItem) {
  Chan<int> c(1);
  Signal cancel;
  cancel.Fire();
  // The buffer has room, so only the fired cancel can make this fail. The next Send, without a
  // cancel, puts in the item that Recv must then leave alone.
  EXPECT_FALSE(c.Send(1, &cancel));
  ASSERT_TRUE(c.Send(1));
  EXPECT_EQ(c.Recv(&cancel), std::nullopt);
  EXPECT_EQ(c.Recv(), 1) << "the item stays queued";
}

TEST(SignalTest, FireWakesWaitersAndWaitTimesOut) {
  Signal s;
  EXPECT_FALSE(s.Wait(10ms));
  auto waited = Async([&] { return s.Wait(); });
  EXPECT_FALSE(Finishes(waited, kSettle));
  s.Fire();
  s.Fire();
  ASSERT_TRUE(Finishes(waited));
  EXPECT_TRUE(waited.get());
  EXPECT_TRUE(s.Fired());
  // A signal that has fired reports true even with no time to wait.
  EXPECT_TRUE(s.Wait(0ms));
}

TEST(SelectTest, DeadlineWithNothingReady) {
  Chan<int> c(1);
  Signal s;
  std::optional<int> out;
  const auto start = Clock::now();
  EXPECT_EQ(Select({SignalCase(s), c.RecvCase(&out)}, start + 20ms), -1);
  // Guards against waking early: -1 may only come back once the full 20 ms have passed.
  EXPECT_GE(Clock::now() - start, 20ms);
  EXPECT_EQ(Select({}, Clock::now()), -1) << "a past deadline alone returns at once";
}

TEST(SelectTest, RunsFirstReadyCaseInOrder) {
  Chan<int> a(1), b(1);
  Signal stop;
  std::optional<int> fromA, fromB;
  ASSERT_TRUE(b.Send(2));
  // Indices follow the list: stop is 0, a is 1, b is 2. Only b holds an item, so the two cases
  // before it are tried and passed over.
  EXPECT_EQ(Select({SignalCase(stop), a.RecvCase(&fromA), b.RecvCase(&fromB)}), 2);
  EXPECT_EQ(fromB, 2);
  ASSERT_TRUE(a.Send(1));
  ASSERT_TRUE(b.Send(3));
  // Now a and b both hold an item; a comes first, and the 3 must stay in b, since trying a receive
  // case takes the item out.
  EXPECT_EQ(Select({SignalCase(stop), a.RecvCase(&fromA), b.RecvCase(&fromB)}), 1);
  EXPECT_EQ(fromA, 1);
  EXPECT_EQ(b.Len(), 1u) << "only one case runs";
  stop.Fire();
  EXPECT_EQ(Select({SignalCase(stop), a.RecvCase(&fromA), b.RecvCase(&fromB)}), 0);
  EXPECT_EQ(b.Len(), 1u);
}

TEST(SelectTest, ClosedChannelCaseFiresWithNoValue) {
  Chan<int> c(0);
  // Starts with a value to show that the closed case clears it rather than leaving stale data
  // behind.
  std::optional<int> out = 5;
  auto r = Async([&] { return Select({c.RecvCase(&out)}); });
  EXPECT_FALSE(Finishes(r, kSettle));
  c.Close();
  ASSERT_TRUE(Finishes(r));
  EXPECT_EQ(r.get(), 0);
  EXPECT_EQ(out, std::nullopt);
}

TEST(SelectTest, WakesOnHandOverFromAnotherThread) {
  Chan<int> a(0), b(0);
  Signal stop;
  std::optional<int> fromA, fromB;
  auto r = Async([&] {
    return Select({SignalCase(stop), a.RecvCase(&fromA), b.RecvCase(&fromB)});
  });
  EXPECT_FALSE(Finishes(r, kSettle));
  // Select is already asleep, so the new offer itself has to wake it. Its receive case then takes
  // the 9, which in turn releases this sender.
  auto sent = Async([&] { return b.Send(9); });
  ASSERT_TRUE(Finishes(r));
  EXPECT_EQ(r.get(), 2);
  EXPECT_EQ(fromB, 9);
  ASSERT_TRUE(Finishes(sent));
  EXPECT_TRUE(sent.get());
}

// Many producers and consumers; some producers give up through a cancel
// that fires part-way. Every Send that reported success is received exactly
// once and nothing else is.
class ChanStressTest : public ::testing::TestWithParam<size_t> {};

TEST_P(ChanStressTest, EverySuccessfulSendIsReceivedExactlyOnce) {
  constexpr int kProducers = 6, kConsumers = 4, kPerProducer = 2000;
  Chan<int> c(GetParam());
  Signal giveUp;  // for odd producers only
  std::atomic<int> sentOk{0};
  std::vector<std::thread> producers;
  std::vector<std::vector<int>> delivered(kProducers);
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      const Signal* cancel = p % 2 == 1 ? &giveUp : nullptr;
      for (int i = 0; i < kPerProducer; ++i) {
        // Gives every item a distinct value: producer 3's item 5 is 6005, and 6005 / 2000 gives 3
        // back in the order check below.
        const int v = p * kPerProducer + i;
        if (c.Send(v, cancel)) {
          delivered[p].push_back(v);
          sentOk++;
        }
        // Fires after producer 1's item 500, while the others may be in the middle of a Send. From
        // then on Sends by producers 1, 3 and 5 fail, and their loops run out quickly.
        if (p == 1 && i == kPerProducer / 4) {
          giveUp.Fire();
        }
      }
    });
  }
  std::vector<std::vector<int>> got(kConsumers);
  std::vector<std::thread> consumers;
  for (int k = 0; k < kConsumers; ++k) {
    consumers.emplace_back([&, k] {
      while (auto v = c.Recv()) {
        got[k].push_back(*v);
      }
    });
  }
  for (auto& t : producers) {
    t.join();
  }
  // Only after the producers have joined, since closing earlier would fail Sends that have no
  // cancel. Consumers drain what is buffered, then get no value and leave their loops.
  c.Close();
  for (auto& t : consumers) {
    t.join();
  }
  // Multisets keep repeats, so an item received twice makes the two differ.
  std::multiset<int> want, have;
  for (auto& d : delivered) {
    want.insert(d.begin(), d.end());
  }
  for (auto& g : got) {
    have.insert(g.begin(), g.end());
    // Each consumer sees each producer's items in send order.
    std::vector<int> last(kProducers, -1);
    for (int v : g) {
      EXPECT_GT(v, last[v / kPerProducer]);
      last[v / kPerProducer] = v;
    }
  }
  EXPECT_EQ(have, want);
  // Producers 0, 2 and 4 have no cancel, so at least 3 * 2000 = 6000 Sends must succeed, however
  // early the others give up.
  EXPECT_GE(sentOk.load(), kProducers / 2 * kPerProducer) << "producers without cancel lost items";
}

INSTANTIATE_TEST_SUITE_P(Capacities, ChanStressTest, ::testing::Values(0, 1, 16),
                         [](const auto& info) { return "Cap" + std::to_string(info.param); });

// A worker waiting on four inputs and a shutdown signal, fed by four threads:
// no item is lost and shutdown ends the worker promptly.
TEST(SelectStressTest, FourInputsAndShutdown) {
  constexpr int kPer = 3000;
  std::vector<std::unique_ptr<Chan<int>>> in;
  for (size_t cap : {0, 1, 4, 0}) {
    in.push_back(std::make_unique<Chan<int>>(cap));
  }
  Signal shutdown;
  std::vector<long> sums(4, 0);
  std::atomic<int> received{0};
  std::thread worker([&] {
    std::optional<int> v[4];
    for (;;) {
      int i = Select({SignalCase(shutdown), in[0]->RecvCase(&v[0]), in[1]->RecvCase(&v[1]),
                      in[2]->RecvCase(&v[2]), in[3]->RecvCase(&v[3])});
      if (i == 0) {
        return;
      }
      // Case i belongs to input i - 1, because the shutdown case takes index 0.
      if (v[i - 1]) {
        sums[i - 1] += *v[i - 1];
        received++;
      }
    }
  });
  std::vector<std::thread> feeders;
  for (int k = 0; k < 4; ++k) {
    feeders.emplace_back([&, k] {
      for (int j = 1; j <= kPer; ++j) {
        ASSERT_TRUE(in[k]->Send(j, &shutdown));
      }
    });
  }
  for (auto& t : feeders) {
    t.join();
  }
  // Buffered items may still be queued; wait (bounded) for the worker.
  const auto until = Clock::now() + kPrompt;
  while (received.load() < 4 * kPer && Clock::now() < until) {
    std::this_thread::sleep_for(1ms);
  }
  // Firing only after the count is reached matters: shutdown is the first case, so an earlier fire
  // would end the worker with items still queued.
  shutdown.Fire();
  worker.join();
  for (int k = 0; k < 4; ++k) {
    // Each feeder sends 1 to 3000, so each sum must be 3000 * 3001 / 2 = 4501500.
    EXPECT_EQ(sums[k], static_cast<long>(kPer) * (kPer + 1) / 2) << "input " << k;
  }
}

// Signals fired while many selects come and go: nobody misses a fire.
TEST(SignalStressTest, NoLostWakeUps) {
  for (int round = 0; round < 200; ++round) {
    Signal s;
    std::vector<std::future<bool>> waits;
    for (int i = 0; i < 4; ++i) {
      waits.push_back(Async([&] { return s.Wait(kPrompt); }));
    }
    // Races with the four threads: some may already be waiting, others may not have called Wait
    // yet. Both must see the fire; a missed one would time out after kPrompt and return false.
    s.Fire();
    for (auto& w : waits) {
      ASSERT_TRUE(w.get()) << "round " << round;
    }
  }
}

}  // namespace
}  // namespace engine::runtimex
