/*
 * Answers name lookups from kept answers or through lwIP's DNS client, and hands results to the
 * waiters. Lookup tries cache_, then joins a query with the same key, and otherwise makes one that
 * start passes to lwIP. Results reach finish, which takes the query out of inFlight_, keeps a good
 * address and completes the waiters. Queries that found lwIP's table full stay in waitingForRoom_
 * until startWaiting, posted by finish or run by a later Lookup, tries them again.
 */
#include "core/netstack/resolver.h"

#include <algorithm>
#include <cctype>

extern "C" {
#include "lwip/dns.h"
#include "lwip/ip_addr.h"
#include "lwip/opt.h"
#include "lwip/tcpip.h"

u32_t velmora_dns_take_ttl(const char* name);
}

namespace core::netstack {

using engine::Error;
using engine::Result;
using engine::runtimex::Clock;

namespace {

const Error ErrNoAnswer = Error::NewError("no answer from the DNS servers");

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool allAbandoned(const std::vector<std::shared_ptr<LookupWaiter>>& waiters) {
  return std::all_of(waiters.begin(), waiters.end(), [](const auto& w) { return w->Abandoned(); });
}

}  // namespace

std::optional<ip_addr_t> Resolver::Lookup(const std::string& host, bool fresh,
                                          std::shared_ptr<LookupWaiter> w, Family family) {
  const std::string name = lower(host);
  // The family is part of the key because one name can have a different answer for each:
  // Example.COM asked for as kIPv4 becomes "1 example.com", as kIPv6 "2 example.com".
  const std::string key = std::to_string(static_cast<int>(family)) + " " + name;
  if (!fresh) {
    if (auto it = cache_.find(key); it != cache_.end()) {
      if (Clock::now() < it->second.expires) return it->second.addr;
      cache_.erase(it);
    }
  }
  auto& slot = inFlight_[key];
  if (slot) {
    slot->waiters.push_back(std::move(w));
    return std::nullopt;
  }
  auto q = std::make_shared<Query>();
  q->name = name;
  q->key = key;
  q->family = family;
  q->owner = weak_from_this();
  q->waiters.push_back(std::move(w));
  // The slot is filled before start, which may finish the query at once and erase it from
  // inFlight_; the reference must not be used after that.
  slot = q;
  if (!waitingForRoom_.empty()) {
    // Earlier lookups wait for room already: keep their order.
    waitingForRoom_.push_back(q);
    startWaiting();
  } else {
    start(q);
  }
  return std::nullopt;
}

void Resolver::start(const std::shared_ptr<Query>& q) {
  // lwIP carries only a plain pointer, so a heap copy of the shared_ptr keeps the query alive.
  // After ERR_INPROGRESS the callback frees it; after other results lwIP does not call back, so it
  // is freed below.
  auto* arg = new std::shared_ptr<Query>(q);
  ip_addr_t found;
  const u8_t type = q->family == Family::kIPv4   ? LWIP_DNS_ADDRTYPE_IPV4
                    : q->family == Family::kIPv6 ? LWIP_DNS_ADDRTYPE_IPV6
                                                 : LWIP_DNS_ADDRTYPE_IPV4_IPV6;
  err_t e = dns_gethostbyname_addrtype(
      q->name.c_str(), &found,
      [](const char* name, const ip_addr_t* ip, void* a) {
        auto* held = static_cast<std::shared_ptr<Query>*>(a);
        std::shared_ptr<Query> query = std::move(*held);
        delete held;
        // Only this resolver keeps answers: lwIP's table never answers a
        // later lookup by itself.
        uint32_t ttl = velmora_dns_take_ttl(name);
        Result<ip_addr_t> addr = ErrNoAnswer;
        if (ip != nullptr) addr = *ip;
        if (auto r = query->owner.lock()) {
          r->finish(query, std::move(addr), ttl);
        } else {
          for (auto& w : query->waiters) {
            if (!w->Abandoned()) w->Complete(addr);
          }
          query->waiters.clear();
        }
      },
      arg, type);
  if (e == ERR_INPROGRESS) return;
  delete arg;
  if (e == ERR_MEM) {
    // lwIP's table is full: wait for a query to finish.
    waitingForRoom_.push_front(q);
    return;
  }
  if (e == ERR_OK) {
    finish(q, found, 0);
    return;
  }
  finish(q, Error::NewError(lwip_strerr(e)), 0);
}

void Resolver::finish(const std::shared_ptr<Query>& q, Result<ip_addr_t> addr, uint32_t ttl) {
  // After FailAll a newer query may hold the same key, so the entry goes only if it is still this
  // one.
  if (auto it = inFlight_.find(q->key); it != inFlight_.end() && it->second == q) {
    inFlight_.erase(it);
  }
  if (addr.Ok() && ttl > 0) keep(q->key, *addr, ttl);
  auto waiters = std::move(q->waiters);
  q->waiters.clear();
  for (auto& w : waiters) {
    if (!w->Abandoned()) w->Complete(addr);
  }
  if (waitingForRoom_.empty() || drainPosted_) return;
  // A slot in lwIP's table is free again. The waiting queries start on the
  // tcpip thread, outside lwIP's callback, which still walks the table.
  auto* self = new std::weak_ptr<Resolver>(weak_from_this());
  err_t e = tcpip_try_callback(
      [](void* a) {
        auto* held = static_cast<std::weak_ptr<Resolver>*>(a);
        if (auto r = held->lock()) {
          r->drainPosted_ = false;
          r->startWaiting();
        }
        delete held;
      },
      self);
  if (e == ERR_OK) {
    drainPosted_ = true;
  } else {
    delete self;  // the next lookup or answer tries again
  }
}

void Resolver::startWaiting() {
  while (!waitingForRoom_.empty()) {
    auto q = std::move(waitingForRoom_.front());
    waitingForRoom_.pop_front();
    if (allAbandoned(q->waiters)) {
      if (auto it = inFlight_.find(q->key); it != inFlight_.end() && it->second == q) {
        inFlight_.erase(it);
      }
      continue;
    }
    size_t before = waitingForRoom_.size();
    start(q);
    // start puts a refused query back: with three waiting, the pop leaves 2, and 3 afterwards
    // means there is no room.
    if (waitingForRoom_.size() > before) return;  // still full
  }
}

void Resolver::keep(const std::string& key, const ip_addr_t& addr, uint32_t ttl) {
  const auto now = Clock::now();
  // Replacing a key already held needs no room. For a new key at 256 entries the expired ones go
  // first; if that frees nothing, the one that expires soonest goes.
  if (cache_.size() >= kCacheEntries && !cache_.contains(key)) {
    std::erase_if(cache_, [&](const auto& kv) { return kv.second.expires <= now; });
    if (cache_.size() >= kCacheEntries) {
      cache_.erase(std::min_element(cache_.begin(), cache_.end(), [](const auto& a, const auto& b) {
        return a.second.expires < b.second.expires;
      }));
    }
  }
  cache_[key] = Kept{addr, now + std::chrono::seconds(ttl)};
}

void Resolver::FailAll(const Error& err) {
  std::vector<std::shared_ptr<Query>> all;
  for (auto& [_, q] : inFlight_) all.push_back(q);
  // A query waiting for room is usually in inFlight_ too and so listed twice; its waiters are
  // moved out the first time, so none is completed twice.
  for (auto& q : waitingForRoom_) all.push_back(q);
  inFlight_.clear();
  waitingForRoom_.clear();
  cache_.clear();
  for (auto& q : all) {
    auto waiters = std::move(q->waiters);
    q->waiters.clear();
    for (auto& w : waiters) {
      if (!w->Abandoned()) w->Complete(err);
    }
  }
}

}  // namespace core::netstack
