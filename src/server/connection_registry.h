#pragma once
// What a listener knows of its open connections: the cap on how many it
// holds, which of them wait for a request (idle) and which are being served
// (busy), so that beyond the cap the connection idle the longest is closed
// first, and the moment a burst has drained (the allocator is then asked to
// give the memory back). Thread-safe; no Beast inside.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

namespace quillon::server {

// The deadlines and the cap of one listener. The defaults are the program's;
// tests shorten them.
struct ServeOptions {
  // From a connection's start, or from the first byte of a request that
  // follows another, until its whole request head has arrived.
  std::chrono::milliseconds head_timeout{10'000};
  // How long a kept-alive connection may wait for the first byte of its next
  // request. Replies, streamed ones included, have no deadline while they send.
  std::chrono::milliseconds idle_timeout{60'000};
  // How long a connection being closed after a body nobody read goes on
  // reading and dropping it, so the peer can finish sending and read the
  // reply instead of meeting a reset.
  std::chrono::milliseconds linger_timeout{2'000};
  // Open connections at most; 0: connection_cap_for(the open-file limit).
  std::size_t max_connections = 0;
};

// The cap of one listener for a soft open-file limit: room is kept for the
// other listener, the inference server's connections (a relayed stream holds
// two descriptors) and the program's files, so that accepting never fails for
// want of descriptors. Between 16 and 16384.
std::size_t connection_cap_for(std::uint64_t open_file_limit);

class ConnectionRegistry {
 public:
  using Closer = std::function<void()>;
  // A drain counts as the end of a burst after at least this many at once.
  static constexpr std::size_t kBurstConnections = 256;

  explicit ConnectionRegistry(std::size_t cap) : cap_(cap < 1 ? 1 : cap) {}

  // Registers a new connection as idle. Beyond the cap, the idle connection
  // registered or gone idle the longest ago is closed (with `close`, called
  // outside the lock); when every other one is busy, the new one is.
  std::uint64_t add(Closer close);
  // Marks the connection as being served (never closed for the cap) or as
  // waiting for its next request (idle from now on).
  void set_busy(std::uint64_t id, bool busy);
  // Forgets the connection. True once a burst has drained to a quarter of its
  // peak: the caller should then release the allocator's free memory.
  bool remove(std::uint64_t id);
  // Closes every connection, busy ones too.
  void close_all();

  std::size_t size() const;
  std::size_t cap() const { return cap_; }

 private:
  struct Entry {
    Closer close;
    bool busy = false;
    std::uint64_t idle_order = 0;  // larger: went idle later
  };
  const std::size_t cap_;
  mutable std::mutex mutex_;
  std::map<std::uint64_t, Entry> entries_;
  std::uint64_t next_id_ = 1;
  std::uint64_t next_order_ = 1;
  std::size_t peak_ = 0;
};

}  // namespace quillon::server
