/*
 * Turns the JSON bodies of the page's requests into typed records. extract_json checks the content
 * type, reads the body up to a limit and reads it against a schema, answering each failure with a
 * plain text reply of its own status. The RecordTraits specializations supply that schema and then
 * build the request struct from the value. They fetch fields by position, so the order in a schema
 * and the indexes in its from_value must change together. The schemas are built on first use and
 * kept for the life of the program.
 */
#include "server/request_records.h"

#include <memory>
#include <utility>

namespace quillon::server {

namespace {

using core::Schema;

// Written as plain ranges because std::isalnum depends on the locale and is undefined for negative
// char values.
bool is_tchar(char c) {
  // RFC 9110 token characters.
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

bool is_ows(char c) { return c == ' ' || c == '\t'; }

// Reads 1*tchar at `pos`; empty when there is none.
std::string_view take_token(std::string_view text, std::size_t& pos) {
  std::size_t start = pos;
  while (pos < text.size() && is_tchar(text[pos])) ++pos;
  // The result is a view into `text`, and `pos` stands just behind it: "application/json" read
  // from 0 gives "application" and leaves `pos` at 11, on the slash.
  return text.substr(start, pos - start);
}

void skip_ows(std::string_view text, std::size_t& pos) {
  while (pos < text.size() && is_ows(text[pos])) ++pos;
}

// quoted-string = DQUOTE *( qdtext / quoted-pair ) DQUOTE
bool skip_quoted_string(std::string_view text, std::size_t& pos) {
  if (pos >= text.size() || text[pos] != '"') return false;
  ++pos;
  while (pos < text.size()) {
    char c = text[pos];
    if (c == '"') {
      ++pos;
      return true;
    }
    if (c == '\\') {
      // A backslash takes the next character with it, so an escaped quote does not end the string;
      // a backslash at the very end leaves the string unterminated. In "a\"b" the backslash at 2
      // moves `pos` to 4, and the quote at 5 closes, leaving 6.
      if (pos + 1 >= text.size()) return false;
      pos += 2;
      continue;
    }
    ++pos;
  }
  return false;
}

// Media types and their suffixes ignore letter case just as header names do, so the header
// comparison is reused.
bool iequals(std::string_view a, std::string_view b) { return header_name_equals(a, b); }

std::shared_ptr<const Schema> single_text_record(const char* record, const char* field) {
  return Schema::record(record, {{field, Schema::string()}});
}

Response refusal(unsigned status, std::string text) { return text_response(status, std::move(text)); }

}  // namespace

// The whole value must parse before the type is judged, so "application/json; x" is refused for
// its malformed parameter although it begins well.
bool is_json_content_type(std::optional<std::string_view> value) {
  if (!value.has_value()) return false;
  std::string_view text = *value;
  for (char c : text) {
    // Through unsigned char, so that bytes from 0x80 up are refused whether or not char is signed.
    auto b = static_cast<unsigned char>(c);
    if (!(b == '\t' || (b >= 0x20 && b <= 0x7E))) return false;
  }
  std::size_t pos = 0;
  skip_ows(text, pos);
  std::string_view type = take_token(text, pos);
  if (type.empty() || pos >= text.size() || text[pos] != '/') return false;
  ++pos;
  std::string_view subtype = take_token(text, pos);
  if (subtype.empty()) return false;
  // Parameters: *( OWS ";" OWS name "=" ( token / quoted-string ) )
  for (;;) {
    skip_ows(text, pos);
    if (pos == text.size()) break;
    if (text[pos] != ';') return false;
    ++pos;
    skip_ows(text, pos);
    if (pos == text.size()) break;  // a lone trailing ";" is tolerated
    if (take_token(text, pos).empty()) return false;
    if (pos >= text.size() || text[pos] != '=') return false;
    ++pos;
    // The value must follow "=" directly and may not be empty: charset=utf-8 and charset="utf-8"
    // pass, "charset=" alone does not.
    if (pos < text.size() && text[pos] == '"') {
      if (!skip_quoted_string(text, pos)) return false;
    } else if (take_token(text, pos).empty()) {
      return false;
    }
  }
  if (!iequals(type, "application")) return false;
  if (iequals(subtype, "json")) return true;
  // Only what follows the last "+" counts: "application/problem+json" is accepted,
  // "application/json+xml" is not. "text/json" has already failed on its type.
  auto plus = subtype.rfind('+');
  return plus != std::string_view::npos && iequals(subtype.substr(plus + 1), "json");
}

// The error side is a finished reply that the caller returns as it is. The content type is checked
// before the body is read, so a wrong one costs no reading.
asio::awaitable<Result<core::Value, Response>> extract_json(Request& request,
                                                             const core::Schema& schema,
                                                             std::size_t body_limit) {
  if (!is_json_content_type(request.header("content-type"))) {
    co_return refusal(415, kUnsupportedMediaTypeText);
  }
  auto body = co_await request.read_body(body_limit);
  if (!body.has_value()) {
    if (body.error().kind == BodyError::Kind::kTooLarge) co_return refusal(413, kBodyTooLargeText);
    co_return refusal(400, kBufferFailurePrefix + body.error().message);
  }
  auto value = core::read_record(body.value(), schema, core::Trailing::kIgnore);
  if (!value.has_value()) {
    const auto& error = value.error();
    // Text that is not JSON gets 400; JSON that does not fit the schema, such as a number where a
    // string belongs, gets 422.
    if (error.kind == core::ReadError::Kind::kSyntax) {
      co_return refusal(400, kSyntaxFailurePrefix + error.message);
    }
    co_return refusal(422, kDataFailurePrefix + error.message);
  }
  co_return std::move(value).value();
}

// Gives out the shared pointer, not a plain reference like the schemas below, because Schema::list
// takes its element schema that way.
const std::shared_ptr<const core::Schema>& chat_turn_schema() {
  static const auto schema =
      Schema::record("ChatTurn", {{"role", Schema::string()}, {"content", Schema::string()}});
  return schema;
}

const core::Schema& RecordTraits<InstallEngineReq>::schema() {
  static const auto schema = single_text_record("InstallEngineReq", "variant");
  return *schema;
}
// Expects a value already read with schema() above, so item 0 exists and is a string. The value is
// passed by value, which lets its text be taken out. The other records with a single text field
// work the same way.
InstallEngineReq RecordTraits<InstallEngineReq>::from_value(core::Value value) {
  return InstallEngineReq{value.items().at(0).take_str()};
}

const core::Schema& RecordTraits<ModelIdReq>::schema() {
  static const auto schema = single_text_record("ModelIdReq", "model_id");
  return *schema;
}
ModelIdReq RecordTraits<ModelIdReq>::from_value(core::Value value) {
  return ModelIdReq{value.items().at(0).take_str()};
}

const core::Schema& RecordTraits<LoadLocalReq>::schema() {
  static const auto schema = single_text_record("LoadLocalReq", "filename");
  return *schema;
}
LoadLocalReq RecordTraits<LoadLocalReq>::from_value(core::Value value) {
  return LoadLocalReq{value.items().at(0).take_str()};
}

const core::Schema& RecordTraits<ChatStreamReq>::schema() {
  static const auto schema =
      Schema::record("ChatStreamReq", {{"history", Schema::list(chat_turn_schema())}});
  return *schema;
}
ChatStreamReq RecordTraits<ChatStreamReq>::from_value(core::Value value) {
  ChatStreamReq req;
  // A reference into `value`, which this function owns, so the texts of the turns can be taken out
  // in place.
  auto& turns = value.items().at(0).items();
  req.history.reserve(turns.size());
  for (auto& turn : turns) {
    auto& fields = turn.items();
    req.history.push_back(catalog::ChatTurn{fields.at(0).take_str(), fields.at(1).take_str()});
  }
  return req;
}

const core::Schema& RecordTraits<AgentStartReq>::schema() {
  static const auto schema = Schema::record(
      "AgentStartReq",
      {{"goal", Schema::string()}, {"max_steps", Schema::optional(Schema::u32())}});
  return *schema;
}
AgentStartReq RecordTraits<AgentStartReq>::from_value(core::Value value) {
  auto& fields = value.items();
  AgentStartReq req;
  req.goal = fields.at(0).take_str();
  // When "max_steps" is missing or null, the default set in AgentStartReq stays.
  if (!fields.at(1).is_null()) req.max_steps = fields.at(1).u32();
  return req;
}

const core::Schema& RecordTraits<ChatSaveReq>::schema() {
  static const auto schema = Schema::record(
      "ChatSaveReq", {{"title", Schema::string()}, {"messages", Schema::list(chats::chat_message_schema())}});
  return *schema;
}
ChatSaveReq RecordTraits<ChatSaveReq>::from_value(core::Value value) {
  ChatSaveReq req;
  auto& fields = value.items();
  req.title = fields.at(0).take_str();
  auto& messages = fields.at(1).items();
  req.messages.reserve(messages.size());
  // Each message is moved out of the list, whose elements are not used again before `value` goes
  // away.
  for (auto& m : messages) req.messages.push_back(chats::chat_message_from_value(std::move(m)));
  return req;
}

const core::Schema& RecordTraits<ChatRenameReq>::schema() {
  static const auto schema = single_text_record("ChatRenameReq", "title");
  return *schema;
}
ChatRenameReq RecordTraits<ChatRenameReq>::from_value(core::Value value) {
  return ChatRenameReq{value.items().at(0).take_str()};
}

const core::Schema& RecordTraits<OpenUrlReq>::schema() {
  static const auto schema = single_text_record("OpenUrlReq", "url");
  return *schema;
}
OpenUrlReq RecordTraits<OpenUrlReq>::from_value(core::Value value) {
  return OpenUrlReq{value.items().at(0).take_str()};
}

// Both the schema and the conversion come from config, so the order of the fields is kept in step
// there and not here.
const core::Schema& RecordTraits<config::InferenceConfig>::schema() {
  return config::inference_config_schema();
}
config::InferenceConfig RecordTraits<config::InferenceConfig>::from_value(core::Value value) {
  return config::inference_config_from_value(value);
}

}  // namespace quillon::server
