// The saved-conversation handlers and the link opener.

#include <string>
#include <string_view>
#include <utility>

#include "chats/chat_store.h"
#include "core/blocking.h"
#include "core/json_writer.h"
#include "core/text.h"
#include "platform/system.h"
#include "server/envelope.h"
#include "server/handlers.h"

namespace quillon::server {

namespace {

using chats::ChatError;

// Saved conversations are listed, read, saved, renamed and deleted here by handing the store call
// to a blocking job and awaiting its outcome, so the coroutine does not do the file work itself.
// The calls that change a conversation first take the store's lock for its id; listing and reading
// take none. A store error becomes an HTTP status with the store's own message, and a success
// becomes JSON or a plain ok reply. Opening a link touches no store and depends on a check of the
// URL text alone.
constexpr const char* kInvalidId = "Invalid conversation id";

// Shared by the list and by the save and rename replies, so a change of a field here changes all
// three.
void write_summary(core::JsonWriter& w, const chats::ChatSummary& s) {
  w.begin_object();
  w.member("id", s.id);
  w.member("title", s.title);
  w.member("updated", s.updated);
  w.member("message_count", s.message_count);
  w.end_object();
}

// The return after the switch answers 500 for a kind outside the listed ones; a new kind without a
// case would end there too.
unsigned status_of(const ChatError& error) {
  switch (error.kind) {
    case ChatError::Kind::kNotFound: return 404;
    case ChatError::Kind::kTooLarge: return 413;
    case ChatError::Kind::kDamaged: return 409;
    case ChatError::Kind::kIo: return 500;
  }
  return 500;
}

// {"chat":{summary},"ok":true}
Response chat_reply(const chats::Conversation& c) {
  return json_reply(200, [&] {
    std::string body;
    core::JsonWriter w(body);
    w.begin_object();
    w.key("chat");
    // The count is taken from the conversation at hand: one with 4 messages gives "message_count"
    // 4, and the messages themselves are not sent back.
    write_summary(w, chats::ChatSummary{c.id, c.title, c.updated, c.messages.size()});
    w.member("ok", true);
    w.end_object();
    return body;
  });
}

Response conversation_reply(const chats::Conversation& c) {
  return json_reply(200, [&] {
    std::string body;
    core::JsonWriter w(body);
    chats::write_conversation(w, c);
    return body;
  });
}

// A link the desktop may open: http or https (any letter case), a non-empty
// rest, and no blank or control byte anywhere (xdg-open gets it as one
// argument, which then begins with the scheme, never with "-").
bool is_openable_url(std::string_view url) {
  std::string_view rest;
  if (core::ascii_istarts_with(url, "http://")) {
    rest = url.substr(7);
  } else if (core::ascii_istarts_with(url, "https://")) {
    rest = url.substr(8);
  } else {
    return false;
  }
  if (rest.empty() || rest.front() == '/') return false;
  // The bytes must be read as unsigned: where char is signed, the bytes of a non-ASCII letter
  // would be negative, pass for values below 0x20 and get the link refused.
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7F) return false;
  }
  return core::is_valid_utf8(url);
}

}  // namespace

bool is_valid_chat_id(std::string_view id) { return chats::is_chat_id(id); }

// The file work runs as named locals: g++ 12 destroys the captures of a
// lambda temporary inside a co_await expression twice.

asio::awaitable<Response> list_chats(StatePtr state, std::string filter) {
  auto store = state->chats;
  auto job = [store, filter] { return store->list(filter); };
  auto summaries = co_await core::run_blocking(std::move(job));
  co_return json_reply(200, [&] {
    std::string body;
    core::JsonWriter w(body);
    w.begin_object();
    w.key("chats");
    w.begin_array();
    for (const auto& s : summaries) write_summary(w, s);
    w.end_array();
    w.end_object();
    return body;
  });
}

asio::awaitable<Response> get_chat(StatePtr state, std::string id) {
  auto store = state->chats;
  auto job = [store, id] { return store->get(id); };
  auto found = co_await core::run_blocking(std::move(job));
  if (!found.has_value()) co_return error_reply(status_of(found.error()), found.error().message);
  co_return conversation_reply(found.value());
}

asio::awaitable<Response> save_chat(StatePtr state, std::string id, ChatSaveReq request) {
  auto store = state->chats;
  // Held in a local until the handler returns, so the lock covers the whole blocking job and not
  // just its start. Rename and delete do the same.
  auto lock = co_await store->lock(id);
  // Title and messages are moved out of the request to spare a copy of a long conversation; the
  // request must not be read after this line.
  auto job = [store, id, title = std::move(request.title), messages = std::move(request.messages)] {
    return store->save(id, title, messages);
  };
  auto saved = co_await core::run_blocking(std::move(job));
  if (!saved.has_value()) co_return error_reply(status_of(saved.error()), saved.error().message);
  co_return chat_reply(saved.value());
}

asio::awaitable<Response> rename_chat(StatePtr state, std::string id, ChatRenameReq request) {
  // The trimmed title is what gets stored. One made of blanks only becomes empty and is answered
  // 400 before the lock is taken.
  std::string title(core::trim_unicode(request.title));
  if (title.empty()) co_return error_reply(400, "Conversation title cannot be empty");
  auto store = state->chats;
  auto lock = co_await store->lock(id);
  auto job = [store, id, title] { return store->rename(id, title); };
  auto renamed = co_await core::run_blocking(std::move(job));
  if (!renamed.has_value()) co_return error_reply(status_of(renamed.error()), renamed.error().message);
  co_return chat_reply(renamed.value());
}

asio::awaitable<Response> delete_chat(StatePtr state, std::string id) {
  auto store = state->chats;
  auto lock = co_await store->lock(id);
  auto job = [store, id] { return store->remove(id); };
  auto removed = co_await core::run_blocking(std::move(job));
  if (!removed.has_value()) co_return error_reply(status_of(removed.error()), removed.error().message);
  co_return ok_reply();
}

// A refused link and a desktop opener that fails to start both answer 400, told apart by the
// message only.
asio::awaitable<Response> open_url(StatePtr, OpenUrlReq request) {
  if (!is_openable_url(request.url)) co_return error_reply(400, "Only http and https links can be opened");
  Status started = platform::open_in_desktop(request.url);
  if (!started.has_value()) co_return error_reply(400, started.error().message);
  co_return ok_reply();
}

}  // namespace quillon::server
