#pragma once
// The request records of the JSON API and their extraction from a request.
//
// Extraction, in this order (each refusal is a plain-text reply and the
// handler never runs):
//  1. the first Content-Type must be a JSON media type, else 415 (decided
//     before any of the body is read);
//  2. the body is read whole, at most kMaxBodyBytes: longer is 413, a broken
//     read 400;
//  3. the text is read by the record's schema, ignoring whatever follows the
//     value: a syntax failure is 400, JSON that does not fit the record 422;
//     the reader's message (path, text, line and column) follows the prefix.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/prompt.h"
#include "chats/chat_store.h"
#include "core/record_reader.h"
#include "core/result.h"
#include "server/http_types.h"
#include "config/config.h"

namespace quillon::server {

inline constexpr std::size_t kMaxBodyBytes = 2'097'152;
// A conversation save may be as large as its file (4 MiB) and more: a body up
// to twice that is read, so that one too large to save gets the store's own
// clear refusal rather than the framework's.
inline constexpr std::size_t kMaxChatSaveBodyBytes = 2 * chats::kMaxChatFileBytes;

inline constexpr const char* kUnsupportedMediaTypeText =
    "Expected request with `Content-Type: application/json`";
inline constexpr const char* kBodyTooLargeText =
    "Failed to buffer the request body: length limit exceeded";
inline constexpr const char* kBufferFailurePrefix = "Failed to buffer the request body: ";
inline constexpr const char* kSyntaxFailurePrefix = "Failed to parse the request body as JSON: ";
inline constexpr const char* kDataFailurePrefix =
    "Failed to deserialize the JSON body into the target type: ";

struct InstallEngineReq {
  std::string variant;
};

struct ModelIdReq {
  std::string model_id;
};

struct LoadLocalReq {
  std::string filename;
};

struct ChatStreamReq {
  std::vector<catalog::ChatTurn> history;
};

struct AgentStartReq {
  std::string goal;
  std::optional<std::uint32_t> max_steps;  // absent and null both: none
};

// PUT /api/chats/{id}: the whole conversation.
struct ChatSaveReq {
  std::string title;
  std::vector<chats::ChatMessage> messages;
};

// POST /api/chats/{id}/rename.
struct ChatRenameReq {
  std::string title;
};

// POST /api/open-url.
struct OpenUrlReq {
  std::string url;
};

// Schema and conversion of each request record. The schemas are built once
// and shared; from_value expects a value that the schema read.
template <typename T>
struct RecordTraits;

template <>
struct RecordTraits<InstallEngineReq> {
  static const core::Schema& schema();
  static InstallEngineReq from_value(core::Value value);
};
template <>
struct RecordTraits<ModelIdReq> {
  static const core::Schema& schema();
  static ModelIdReq from_value(core::Value value);
};
template <>
struct RecordTraits<LoadLocalReq> {
  static const core::Schema& schema();
  static LoadLocalReq from_value(core::Value value);
};
template <>
struct RecordTraits<ChatStreamReq> {
  static const core::Schema& schema();
  static ChatStreamReq from_value(core::Value value);
};
template <>
struct RecordTraits<AgentStartReq> {
  static const core::Schema& schema();
  static AgentStartReq from_value(core::Value value);
};
template <>
struct RecordTraits<ChatSaveReq> {
  static const core::Schema& schema();
  static ChatSaveReq from_value(core::Value value);
};
template <>
struct RecordTraits<ChatRenameReq> {
  static const core::Schema& schema();
  static ChatRenameReq from_value(core::Value value);
};
template <>
struct RecordTraits<OpenUrlReq> {
  static const core::Schema& schema();
  static OpenUrlReq from_value(core::Value value);
};
template <>
struct RecordTraits<config::InferenceConfig> {
  static const core::Schema& schema();
  static config::InferenceConfig from_value(core::Value value);
};

// The ChatTurn schema, "struct ChatTurn" in messages.
const std::shared_ptr<const core::Schema>& chat_turn_schema();

// True for "application/json", "application/<x>+json", type and subtype in
// any letter case, with or without parameters; false for a missing value,
// one with bytes outside TAB and 0x20..0x7E, or one that is no media type.
bool is_json_content_type(std::optional<std::string_view> value);

// Steps 1 to 3 above for `schema`: the value read, or the refusal reply.
// The body may be at most `body_limit` bytes.
asio::awaitable<Result<core::Value, Response>> extract_json(Request& request,
                                                             const core::Schema& schema,
                                                             std::size_t body_limit = kMaxBodyBytes);

// The body read into the record T, or the refusal reply.
template <typename T>
asio::awaitable<Result<T, Response>> extract_record(Request& request, std::size_t body_limit = kMaxBodyBytes) {
  auto value = co_await extract_json(request, RecordTraits<T>::schema(), body_limit);
  if (!value.has_value()) co_return std::move(value).error();
  co_return RecordTraits<T>::from_value(std::move(value).value());
}

}  // namespace quillon::server
