// The RPC worker handlers.

#include "server/handlers_workers.h"

#include <utility>

#include "server/envelope.h"
#include "workers/workers.h"

namespace quillon::server {

// Turns the JSON bodies of the two worker routes into typed requests and passes them to the
// workers module, whose errors come back as 400 with their own text. A schema names the fields and
// their kinds, and from_value then reads the values by position, so the order in the schema and
// the indexes must change together. Each schema is a function-local static, built on first use and
// shared by later calls.
const core::Schema& RecordTraits<WorkersReq>::schema() {
  using core::Schema;
  static const auto schema = Schema::record("WorkersReq", {{"workers", Schema::list(Schema::string())}});
  return *schema;
}
WorkersReq RecordTraits<WorkersReq>::from_value(core::Value value) {
  WorkersReq req;
  for (auto& item : value.items().at(0).items()) req.workers.push_back(item.take_str());
  return req;
}

// Positions 0 to 3 are enabled, host, port and confirmed; a field inserted in between would shift
// the indexes used below.
const core::Schema& RecordTraits<WorkerShareReq>::schema() {
  using core::Schema;
  static const auto schema = Schema::record("WorkerShareReq", {
                                                                  {"enabled", Schema::boolean()},
                                                                  {"host", Schema::optional(Schema::string())},
                                                                  {"port", Schema::optional(Schema::u32())},
                                                                  {"confirmed", Schema::optional(Schema::boolean())},
                                                              });
  return *schema;
}
// A null leaves the member's default: {"enabled": true} alone gives no host, no port and confirmed
// false, so a missing confirmation counts as not given.
WorkerShareReq RecordTraits<WorkerShareReq>::from_value(core::Value value) {
  auto& fields = value.items();
  WorkerShareReq req;
  req.enabled = fields.at(0).boolean();
  if (!fields.at(1).is_null()) req.host = fields.at(1).take_str();
  if (!fields.at(2).is_null()) req.port = fields.at(2).u32();
  if (!fields.at(3).is_null()) req.confirmed = fields.at(3).boolean();
  return req;
}

asio::awaitable<Response> set_workers(StatePtr state, WorkersReq request) {
  Status replaced = co_await workers::replace_workers(state->workers, std::move(request.workers));
  if (!replaced.has_value()) co_return error_reply(400, replaced.error().message);
  co_return ok_reply();
}

asio::awaitable<Response> share_workers(StatePtr state, WorkerShareReq request) {
  workers::ShareRequest share;
  share.enabled = request.enabled;
  share.host = std::move(request.host);
  share.port = request.port;
  share.confirmed = request.confirmed;
  // The reply waits for the outcome of the switch, so a 200 is not sent while it is still under
  // way.
  Status outcome = co_await workers::set_share(*state->workers, std::move(share));
  if (!outcome.has_value()) co_return error_reply(400, outcome.error().message);
  co_return ok_reply();
}

}  // namespace quillon::server
