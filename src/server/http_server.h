#pragma once
// The loopback socket server: binding 127.0.0.1, the accept loop, and one
// coroutine per connection speaking HTTP/1.1 with keep-alive. Beast stays
// inside the .cpp files of this module.
//
// Per request the connection reads the request line and headers, hands a
// Request whose body is read only when a handler asks for it (at most the
// limit it names; "Expect: 100-continue" is answered then), writes the reply
// (streamed replies chunked), discards a body the handler left unread, and
// goes on with the next request unless either side asked to close. Replies
// to unparseable requests: 400 (431 for a header block over 64 KiB; 400 too
// for a Transfer-Encoding that does not end in "chunked"), then the
// connection is closed. A connection buffers at most 80 KiB besides the body
// being read (at most the handler's limit; 2 MiB for one left unread).
//
// Each listener holds its connections to the deadlines and the cap of its
// ServeOptions: a request head must arrive within head_timeout, a kept-alive
// connection may wait idle_timeout for its next request, replies (streams
// included) have no deadline while they send, and beyond the cap the
// connection idle the longest is closed. When a burst of connections has
// drained, the allocator's free memory is given back to the system.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/result.h"
#include "platform/socket_options.h"
#include "server/connection_registry.h"
#include "server/http_types.h"

namespace quillon::server {

using tcp = asio::ip::tcp;

inline constexpr std::size_t kMaxHeaderBytes = 64 * 1024;

// The error of a bind to a port that another socket holds, on every system.
inline constexpr const char* kPortInUse = platform::kPortInUseText;

// Binds and listens on 127.0.0.1 at `port` (0: the system chooses). The
// error is kPortInUse for a taken port, else the system's description.
Result<tcp::acceptor> bind_loopback(const asio::any_io_executor& executor, std::uint16_t port);

// The port the listener is bound to.
Result<std::uint16_t> bound_port(const tcp::acceptor& acceptor);

enum class AcceptAction {
  kAcceptAgain,      // the failure concerned only that connection
  kPauseThenAccept,  // anything else: wait one second, then accept again
  kStop,             // the listener was closed
};

// The accept loop's rule: refused, reset and aborted connections are accepted
// past at once; a closed listener ends the loop; any other failure pauses.
AcceptAction after_accept_failure(const boost::system::error_code& error, bool listener_open);

// Stops a running serve(): closes its listener and every connection it
// accepted. Thread-safe; stopping twice does nothing.
class ServeControl {
 public:
  void stop();
  bool stopped() const;
  // Used by serve(): `close` is run by stop(), at once when stop() came first.
  void attach(std::function<void()> close);

 private:
  mutable std::mutex mutex_;
  bool stopped_ = false;
  std::function<void()> close_;
};

// Accepts connections until the listener is closed (by `control`, or in
// practice when the process ends), serving each on its own strand with
// `handler`. Handlers run on whichever threads run the acceptor's execution
// context. To be stopped through `control`, serve must run on a strand (the
// listener is closed there).
asio::awaitable<void> serve(tcp::acceptor acceptor, Handler handler, ServeOptions options = {},
                            std::shared_ptr<ServeControl> control = nullptr);

}  // namespace quillon::server
