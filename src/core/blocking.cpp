#include "core/blocking.h"

#include <boost/asio/thread_pool.hpp>

namespace quillon::core {

namespace {

// Enough for one download, one engine install and a few short waits at once.
constexpr std::size_t kBlockingThreads = 4;

asio::thread_pool& blocking_pool() {
  // Deliberately leaked: destroying it at exit would join threads that may
  // be in the middle of a transfer.
  static auto* pool = new asio::thread_pool(kBlockingThreads);
  return *pool;
}

}  // namespace

void post_blocking(std::function<void()> job) { asio::post(blocking_pool(), std::move(job)); }

}  // namespace quillon::core
