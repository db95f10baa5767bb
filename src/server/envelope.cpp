/*
 * Builds the JSON replies by passing a body writer to json_reply, which runs it before returning,
 * so the writers may capture by reference.
 */
#include "server/envelope.h"

#include <exception>

#include "core/json.h"

namespace quillon::server {

Response json_reply(unsigned status, const std::function<std::string()>& write) {
  try {
    Response r;
    r.status = status;
    r.content_type = kJsonContentType;
    r.body = write();
    return r;
  } catch (const std::exception& error) {
    // Plain text needs no JSON writer, which could throw again here.
    return text_response(500, error.what());
  }
}

Response ok_reply(unsigned status) {
  return json_reply(status, [] { return core::ok_envelope(); });
}

Response error_reply(unsigned status, const std::string& message) {
  return json_reply(status, [&] { return core::error_envelope(message); });
}

Response not_implemented_reply() { return error_reply(501, "Not implemented yet"); }

}  // namespace quillon::server
