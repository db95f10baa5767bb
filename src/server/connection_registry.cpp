/*
 * Keeps a mutex-guarded map of open connections and picks which to close when a new one exceeds
 * the cap. A connection enters through add, switches state through set_busy and leaves through
 * remove. Closing only takes the entry's closer, so the entry still counts in size() until remove
 * is called. Closers run after the mutex is released, because one that called back into the
 * registry would otherwise deadlock.
 */
#include "server/connection_registry.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace quillon::server {

std::size_t connection_cap_for(std::uint64_t open_file_limit) {
  constexpr std::uint64_t kReserved = 128;
  constexpr std::uint64_t kMin = 16;
  constexpr std::uint64_t kMax = 16384;
  // Also keeps the unsigned subtraction below from wrapping. A limit of 1024 gives 896 / 3 = 298.
  if (open_file_limit <= kReserved) return kMin;
  // Two listeners, and a relayed stream holds a second descriptor: a third
  // of what is left each.
  const std::uint64_t cap = (open_file_limit - kReserved) / 3;
  return static_cast<std::size_t>(std::clamp(cap, kMin, kMax));
}

std::uint64_t ConnectionRegistry::add(Closer close) {
  Closer evicted;
  std::uint64_t id = 0;
  {
    std::lock_guard g(mutex_);
    id = next_id_++;
    entries_.emplace(id, Entry{std::move(close), false, next_order_++});
    peak_ = std::max(peak_, entries_.size());
    if (entries_.size() > cap_) {
      auto oldest = entries_.end();
      for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->second.busy || !it->second.close) continue;
        if (oldest == entries_.end() || it->second.idle_order < oldest->second.idle_order) oldest = it;
      }
      // Reached only if the new entry's own closer is empty, as it is otherwise a candidate too;
      // nothing is then called.
      if (oldest == entries_.end()) oldest = entries_.find(id);
      // Closed once: the entry stays until its connection has ended.
      evicted = std::exchange(oldest->second.close, Closer{});
    }
  }
  if (evicted) evicted();
  return id;
}

void ConnectionRegistry::set_busy(std::uint64_t id, bool busy) {
  std::lock_guard g(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  it->second.busy = busy;
  if (!busy) it->second.idle_order = next_order_++;
}

bool ConnectionRegistry::remove(std::uint64_t id) {
  std::lock_guard g(mutex_);
  entries_.erase(id);
  // From a peak of 2000, true comes at 500 entries, then at 125 if no new peak forms.
  if (peak_ >= kBurstConnections && entries_.size() <= peak_ / 4) {
    peak_ = entries_.size();
    return true;
  }
  return false;
}

void ConnectionRegistry::close_all() {
  std::vector<Closer> closers;
  {
    std::lock_guard g(mutex_);
    for (auto& [id, entry] : entries_) {
      if (entry.close) closers.push_back(std::exchange(entry.close, Closer{}));
    }
  }
  for (auto& close : closers) close();
}

std::size_t ConnectionRegistry::size() const {
  std::lock_guard g(mutex_);
  return entries_.size();
}

}  // namespace quillon::server
