// lwIP's operating-system layer on the C++ standard library: semaphores,
// mutexes, mailboxes, threads and the millisecond clock.
#include <openssl/rand.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

#include "core/thread_name.h"

extern "C" {
#include "lwip/opt.h"
#include "lwip/sys.h"
#include "lwip/tcpip.h"
}

namespace {

using Clock = std::chrono::steady_clock;

// Waits on `cv` for at most `timeoutMs` (0: forever) until `ready`.
// Returns the milliseconds waited or SYS_ARCH_TIMEOUT.
template <typename Pred>
u32_t timedWait(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, u32_t timeoutMs,
                Pred ready) {
  // The caller must hold `lock`. Both waits test `ready` before sleeping and after each wakeup, so
  // an earlier signal is not missed and a spurious wakeup does not end the wait.
  const auto start = Clock::now();
  if (timeoutMs == 0) {
    cv.wait(lock, ready);
  } else if (!cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready)) {
    return SYS_ARCH_TIMEOUT;
  }
  auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  // SYS_ARCH_TIMEOUT is reserved for a timeout.
  if (waited >= static_cast<long long>(SYS_ARCH_TIMEOUT)) waited = SYS_ARCH_TIMEOUT - 1;
  return static_cast<u32_t>(waited);
}

// Recursive because lwIP nests protected sections on one thread. The mutex is built on first use,
// so it does not depend on static initialisation order.
std::recursive_mutex& protectMutex() {
  static std::recursive_mutex m;
  return m;
}

}  // namespace

struct velmora_sys_sem {
  std::mutex mu;
  std::condition_variable cv;
  unsigned count = 0;
};

// `owner` is atomic because the core-lock assertion reads it without holding `mu`; a default id
// means nobody holds the mutex.
struct velmora_sys_mutex {
  std::mutex mu;
  std::atomic<std::thread::id> owner{};
};

// A bounded FIFO of message pointers; it does not own what they point to.
struct velmora_sys_mbox {
  std::mutex mu;
  std::condition_variable notEmpty;
  std::condition_variable notFull;
  std::deque<void*> items;
  size_t capacity = 0;
};

extern "C" {

void sys_init(void) {}

// Counts from the first call and wraps to 0 after 2^32 ms, about 49.7 days, so times must be
// compared by unsigned difference.
u32_t sys_now(void) {
  static const auto start = Clock::now();
  return static_cast<u32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

u32_t sys_jiffies(void) { return sys_now(); }

unsigned int velmora_lwip_rand(void) {
  unsigned int v = 0;
  // RAND_bytes reports success only with 1. Going on after a failure would pass off a predictable
  // value as random.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1) {
    std::fprintf(stderr, "lwip: no random bytes\n");
    std::abort();
  }
  return v;
}

// The recursive mutex keeps the nesting depth, so the returned value carries nothing. Each call
// needs an unprotect on the same thread.
sys_prot_t sys_arch_protect(void) {
  protectMutex().lock();
  return 0;
}

void sys_arch_unprotect(sys_prot_t) { protectMutex().unlock(); }

// Semaphores.
err_t sys_sem_new(sys_sem_t* sem, u8_t count) {
  *sem = new velmora_sys_sem;
  (*sem)->count = count;
  return ERR_OK;
}

void sys_sem_signal(sys_sem_t* sem) {
  // Notifying under the lock keeps a woken waiter from taking the count and freeing the semaphore
  // while `cv` is still in use.
  std::lock_guard<std::mutex> lock((*sem)->mu);
  (*sem)->count++;
  (*sem)->cv.notify_one();
}

u32_t sys_arch_sem_wait(sys_sem_t* sem, u32_t timeout) {
  velmora_sys_sem* s = *sem;
  std::unique_lock<std::mutex> lock(s->mu);
  u32_t r = timedWait(s->cv, lock, timeout, [s] { return s->count > 0; });
  // A timeout consumes nothing. With count 0 and a limit of 50, a signal after 20 ms raises count
  // to 1, this takes it back to 0, and about 20 is returned.
  if (r != SYS_ARCH_TIMEOUT) s->count--;
  return r;
}

void sys_sem_free(sys_sem_t* sem) {
  delete *sem;
  *sem = nullptr;
}

int sys_sem_valid(sys_sem_t* sem) { return sem != nullptr && *sem != nullptr; }
void sys_sem_set_invalid(sys_sem_t* sem) { *sem = nullptr; }

// Mutexes. The owner is kept so that lwIP's core-lock assertion can check it.
err_t sys_mutex_new(sys_mutex_t* mutex) {
  *mutex = new velmora_sys_mutex;
  return ERR_OK;
}

void sys_mutex_lock(sys_mutex_t* mutex) {
  (*mutex)->mu.lock();
  (*mutex)->owner.store(std::this_thread::get_id(), std::memory_order_relaxed);
}

// The owner is cleared before unlocking; afterwards the store could wipe out the id of the next
// holder and trip its assertion.
void sys_mutex_unlock(sys_mutex_t* mutex) {
  (*mutex)->owner.store(std::thread::id(), std::memory_order_relaxed);
  (*mutex)->mu.unlock();
}

void sys_mutex_free(sys_mutex_t* mutex) {
  delete *mutex;
  *mutex = nullptr;
}

int sys_mutex_valid(sys_mutex_t* mutex) { return mutex != nullptr && *mutex != nullptr; }
void sys_mutex_set_invalid(sys_mutex_t* mutex) { *mutex = nullptr; }

void velmora_lwip_assert_core_locked(void) {
  if (lock_tcpip_core == nullptr) return;  // before tcpip_init
  // Relaxed order is enough: a thread can find its own id here only if it stored it and has not
  // cleared it since.
  if (lock_tcpip_core->owner.load(std::memory_order_relaxed) != std::this_thread::get_id()) {
    LWIP_PLATFORM_ASSERT("lwIP called without the core lock");
  }
}

// Mailboxes.
err_t sys_mbox_new(sys_mbox_t* mbox, int size) {
  *mbox = new velmora_sys_mbox;
  (*mbox)->capacity = size > 0 ? static_cast<size_t>(size) : 1;
  return ERR_OK;
}

void sys_mbox_post(sys_mbox_t* mbox, void* msg) {
  velmora_sys_mbox* m = *mbox;
  std::unique_lock<std::mutex> lock(m->mu);
  // Blocks without limit while the box is full, so a box's only reader must not post to it this
  // way.
  m->notFull.wait(lock, [m] { return m->items.size() < m->capacity; });
  m->items.push_back(msg);
  m->notEmpty.notify_one();
}

err_t sys_mbox_trypost(sys_mbox_t* mbox, void* msg) {
  velmora_sys_mbox* m = *mbox;
  std::lock_guard<std::mutex> lock(m->mu);
  // When full, the message is not queued and stays the caller's to deal with.
  if (m->items.size() >= m->capacity) return ERR_MEM;
  m->items.push_back(msg);
  m->notEmpty.notify_one();
  return ERR_OK;
}

err_t sys_mbox_trypost_fromisr(sys_mbox_t* mbox, void* msg) { return sys_mbox_trypost(mbox, msg); }

u32_t sys_arch_mbox_fetch(sys_mbox_t* mbox, void** msg, u32_t timeout) {
  velmora_sys_mbox* m = *mbox;
  std::unique_lock<std::mutex> lock(m->mu);
  u32_t r = timedWait(m->notEmpty, lock, timeout, [m] { return !m->items.empty(); });
  // On a timeout `*msg` is left untouched.
  if (r == SYS_ARCH_TIMEOUT) return r;
  void* item = m->items.front();
  m->items.pop_front();
  // A null `msg` still removes the item and drops it.
  if (msg != nullptr) *msg = item;
  m->notFull.notify_one();
  return r;
}

u32_t sys_arch_mbox_tryfetch(sys_mbox_t* mbox, void** msg) {
  velmora_sys_mbox* m = *mbox;
  std::lock_guard<std::mutex> lock(m->mu);
  if (m->items.empty()) return SYS_MBOX_EMPTY;
  void* item = m->items.front();
  m->items.pop_front();
  if (msg != nullptr) *msg = item;
  m->notFull.notify_one();
  return 0;
}

// Pointers still queued are dropped without being released.
void sys_mbox_free(sys_mbox_t* mbox) {
  delete *mbox;
  *mbox = nullptr;
}

int sys_mbox_valid(sys_mbox_t* mbox) { return mbox != nullptr && *mbox != nullptr; }
void sys_mbox_set_invalid(sys_mbox_t* mbox) { *mbox = nullptr; }

// Threads: lwIP starts only the tcpip thread, which lives as long as the
// process.
sys_thread_t sys_thread_new(const char*, lwip_thread_fn fn, void* arg, int, int) {
  // `fn` and `arg` are captured by value because the detached thread outlives this call. Stack
  // size and priority are ignored.
  std::thread([fn, arg] {
    core::nameThisThread("lwip-tcpip");
    fn(arg);
  }).detach();
  return nullptr;
}

// Per-thread semaphore for netconn calls.
namespace {
struct ThreadSem {
  sys_sem_t sem = nullptr;
  // Frees the semaphore at thread exit, for threads that never call the free function.
  ~ThreadSem() {
    if (sem != nullptr) sys_sem_free(&sem);
  }
};
thread_local ThreadSem threadSem;
}  // namespace

sys_sem_t* velmora_netconn_thread_sem(void) {
  // Created on first use, so any thread may make netconn calls; count 0 makes the first wait block
  // until a signal.
  if (threadSem.sem == nullptr) sys_sem_new(&threadSem.sem, 0);
  return &threadSem.sem;
}

void velmora_netconn_thread_sem_alloc(void) { velmora_netconn_thread_sem(); }

void velmora_netconn_thread_sem_free(void) {
  // sys_sem_free also nulls the handle, so the destructor skips it and a later call creates a new
  // one.
  if (threadSem.sem != nullptr) sys_sem_free(&threadSem.sem);
}

}  // extern "C"
