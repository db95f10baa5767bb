// The only translation unit of the engine that includes the JSON library.

#include "engine/engine_wire.h"

#include <system_error>

#include "core/json.h"
#include "core/text.h"
#include "platform/system.h"

namespace quillon::engine {

namespace {

// The server runs in the engine folder, so a relative path (the data folder
// is relative when LOCALAPPDATA is set but empty) would name a file below
// that folder instead: it is made absolute against our own current folder.
// Should that fail, the path is passed as it is.
std::string command_line_path(const std::filesystem::path& path) {
  // The error-code overload reports a failure in ec instead of throwing, which is what makes the
  // fallback to the given path possible.
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  return platform::path_to_text(ec ? path : absolute);
}

}  // namespace

std::vector<std::string> server_arguments(const std::filesystem::path& model_path,
                                          const std::optional<std::filesystem::path>& auxiliary_path,
                                          std::uint16_t port, const config::InferenceConfig& settings,
                                          const std::vector<std::string>& rpc_workers) {
  // Each flag and its value are separate elements, so a path with spaces stays one argument and is
  // not quoted here.
  std::vector<std::string> args{"--model", command_line_path(model_path)};
  if (auxiliary_path.has_value()) {
    args.insert(args.end(), {"--ple", command_line_path(*auxiliary_path), "--lazy-mode", "on"});
  }
  args.insert(args.end(), {"--host", "127.0.0.1", "--port", std::to_string(port),
                           "-c", std::to_string(settings.context_length),
                           "-t", std::to_string(settings.threads),
                           "-ngl", std::to_string(settings.gpu_layers),
                           "-fa", "on", "--cache-type-k", "q8_0", "--cache-type-v", "q8_0"});
  if (!rpc_workers.empty()) {
    std::string joined;
    for (const auto& worker : rpc_workers) {
      // The comma is added only once joined holds something, so "a:1" and "b:2" become the single
      // argument "a:1,b:2".
      if (!joined.empty()) joined += ',';
      joined += worker;
    }
    args.push_back("--rpc");
    args.push_back(std::move(joined));
  }
  return args;
}

bool health_reply_ready(unsigned status, std::string_view body) {
  if (status < 200 || status > 299) return false;
  // With exceptions switched off, malformed text comes back as a discarded value. A 200 with an
  // empty body is therefore ready, while a 200 with {"status":"loading"} is not.
  auto value = core::Json::parse(body.begin(), body.end(), nullptr, false);
  if (value.is_discarded() || !value.is_object()) return true;
  auto it = value.find("status");
  if (it == value.end() || !it->is_string()) return true;
  return it->get_ref<const std::string&>() == "ok";
}

std::string completion_request_body(std::string_view prompt, const config::InferenceConfig& settings,
                                    const std::vector<std::string>& stop) {
  core::Json body = core::Json::object();
  body["cache_prompt"] = true;
  body["n_predict"] = settings.max_tokens;
  body["prompt"] = std::string(prompt);
  body["stop"] = stop;
  body["stream"] = true;
  body["temperature"] = core::f64_json(static_cast<double>(settings.temperature));
  body["top_p"] = core::f64_json(static_cast<double>(settings.top_p));
  return core::dump_compact(body);
}

std::optional<EventLine> parse_event_line(std::string_view line_bytes) {
  // The JSON parser rejects invalid UTF-8, so bad bytes are replaced first and the rest of the
  // line survives. The views line and rest point into text, which has to live until parsing is
  // done.
  const std::string text = core::utf8_lossy(line_bytes);
  std::string_view line = core::trim_unicode(text);
  constexpr std::string_view kData = "data:";
  if (!core::starts_with(line, kData)) return std::nullopt;
  // The second trim accepts "data:{...}" and "data: {...}" alike.
  std::string_view rest = core::trim_unicode(line.substr(kData.size()));
  if (rest.empty() || rest == "[DONE]") return std::nullopt;
  auto value = core::Json::parse(rest.begin(), rest.end(), nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;

  EventLine out;
  if (auto it = value.find("content"); it != value.end() && it->is_string()) {
    const auto& piece = it->get_ref<const std::string&>();
    // An empty text leaves content unset, so {"content":"","stop":true} yields only the stop, and
    // an empty piece without a stop falls through to the error check below.
    if (!piece.empty()) out.content = piece;
  }
  // The type test must come before get<bool>(), which throws on another type; a "stop" of 1 or
  // "true" does not count.
  if (auto it = value.find("stop"); it != value.end() && it->is_boolean() && it->get<bool>()) {
    out.stop = true;
    auto timings = value.find("timings");
    if (timings != value.end() && timings->is_object()) {
      auto speed = timings->find("predicted_per_second");
      if (speed != timings->end() && speed->is_number()) out.speed = speed->get<double>();
    }
  }
  if (!out.content.has_value() && !out.stop) {
    auto error = value.find("error");
    if (error == value.end()) return std::nullopt;
    // Here end() stands for "no message" even when error is not an object, so one test covers both
    // cases. {"error":{"message":"x"}} gives "llama-server error: x"; {"error":"x"} gives the JSON
    // text, quotes included.
    auto message = error->is_object() ? error->find("message") : error->end();
    out.error = "llama-server error: " + (message != error->end() && message->is_string()
                                              ? message->get<std::string>()
                                              : core::dump_compact(*error));
  }
  return out;
}

}  // namespace quillon::engine
