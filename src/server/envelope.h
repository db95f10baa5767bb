#pragma once
// The reply envelope of the JSON API: compact JSON, keys in alphabetical
// order, content type "application/json".
//  - success: {"ok":true} with 200, or 202 for a route that starts a task;
//  - failure: {"error":<message>,"ok":false} with 400 or 404.
// Should writing a JSON body ever fail, the reply becomes 500 with the
// writer's message as plain text.

#include <functional>
#include <string>

#include "server/http_types.h"

namespace quillon::server {

inline constexpr const char* kJsonContentType = "application/json";

// A JSON reply whose body `write` produces; 500 with the message of whatever
// `write` throws.
Response json_reply(unsigned status, const std::function<std::string()>& write);

// {"ok":true}
Response ok_reply(unsigned status = 200);
// {"error":message,"ok":false}
Response error_reply(unsigned status, const std::string& message);

// The placeholder of a handler whose work is not built yet:
// 501 {"error":"Not implemented yet","ok":false}.
Response not_implemented_reply();

}  // namespace quillon::server
