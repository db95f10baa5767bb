#pragma once
// Saved conversations: one file per conversation, chats/{id}.json in the data
// folder, and the store that lists, reads, writes, renames and deletes them.
//
// The file holds {"id","title","created","updated","messages":[{"role",
// "content","thought","tps"}]}, written pretty by the one JSON writer and
// read back by the strict record reader. An id is 26 characters of the
// Crockford base-32 alphabet in upper case (a time-ordered identifier made by
// the page); it names the file, so nothing else is ever taken as one.
//
// Every write replaces the file whole (temporary file, flush, rename), and
// the writes of one conversation are serialized (lock()), so a crash or two
// overlapping saves never leave a damaged file. A file that cannot be read
// (not UTF-8, not a conversation, over kMaxChatFileBytes, an id inside that
// differs from its name) is left on disk untouched: the list skips it and the
// other operations treat it as no conversation. The file functions block;
// call them off the runtime's workers. Thread-safe.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/async.h"
#include "core/json_writer.h"
#include "core/record_reader.h"
#include "core/result.h"
#include "platform/system.h"

namespace quillon::chats {

namespace fs = std::filesystem;

// The largest conversation file that is written or read.
inline constexpr std::size_t kMaxChatFileBytes = 4u * 1024u * 1024u;
inline constexpr std::size_t kChatIdLength = 26;

// 26 characters of 0-9 and A-Z without I, L, O and U.
bool is_chat_id(std::string_view text);

struct ChatMessage {
  std::string role;
  std::string content;
  std::string thought;
  std::optional<double> tps;

  bool operator==(const ChatMessage&) const = default;
};

struct Conversation {
  std::string id;
  std::string title;
  std::string created;  // ISO 8601 UTC with milliseconds
  std::string updated;
  std::vector<ChatMessage> messages;

  bool operator==(const Conversation&) const = default;
};

struct ChatSummary {
  std::string id;
  std::string title;
  std::string updated;
  std::size_t message_count = 0;
};

// The message record: role and content required; thought (absent or null:
// empty) and tps (absent or null: none) optional. "struct ChatMessage".
const std::shared_ptr<const core::Schema>& chat_message_schema();
ChatMessage chat_message_from_value(core::Value value);

// The conversation as one JSON value, fields in declared order (the file's
// record, and the reply of a read).
void write_conversation(core::JsonWriter& writer, const Conversation& conversation);
// The file's written form (pretty), and its reading (nothing but white space may follow).
std::string conversation_to_json(const Conversation& conversation);
Result<Conversation, core::ReadError> parse_conversation(std::string_view text);

// A time as ISO 8601 UTC with milliseconds: "2026-12-19T07:46:59.123Z".
std::string iso8601_utc(std::chrono::system_clock::time_point time);

struct ChatError {
  enum class Kind {
    kNotFound,  // no readable conversation of that id
    kTooLarge,  // the written form would exceed kMaxChatFileBytes
    kDamaged,   // a file of that id exists but cannot be read; it is kept
    kIo,        // the system refused a read, write or removal
  };
  Kind kind;
  std::string message;  // a full sentence for the user
};

template <typename T>
using ChatResult = Result<T, ChatError>;

class ChatStore {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // `chats_dir` is made at the first save. `now` stamps created and updated.
  explicit ChatStore(fs::path chats_dir, Clock now = {});

  const fs::path& dir() const { return dir_; }

  // Serializes the writes of one conversation: held across a save, a rename
  // or a delete of `id`. Reads need no lock (every write is a rename).
  struct Lock {
    std::shared_ptr<core::AsyncMutex> mutex;
    core::AsyncMutex::Guard guard;
  };
  boost::asio::awaitable<Lock> lock(const std::string& id);

  // Every readable conversation, newest "updated" first (ties: larger id
  // first). With a non-empty `filter`, only those whose title or some
  // message's content holds it, ASCII letter case ignored.
  std::vector<ChatSummary> list(std::string_view filter = {});

  ChatResult<Conversation> get(const std::string& id);

  // Writes the conversation whole under `id`, keeping "created" of an
  // existing file; kDamaged when the existing file cannot be read.
  ChatResult<Conversation> save(const std::string& id, std::string title, std::vector<ChatMessage> messages);

  // Changes the title only ("updated" stays, so the order does not change).
  ChatResult<Conversation> rename(const std::string& id, std::string title);

  ChatResult<Ok> remove(const std::string& id);

 private:
  struct CacheEntry {
    platform::FileFacts facts;  // of the file the summary was read from
    ChatSummary summary;
  };

  fs::path path_of(const std::string& id) const;
  // Writes and refreshes the cache entry; the caller holds the id's lock.
  ChatResult<Conversation> write(Conversation conversation);
  void forget(const std::string& id);

  fs::path dir_;
  Clock now_;
  std::mutex mu_;  // guards locks_ and cache_
  std::map<std::string, std::shared_ptr<core::AsyncMutex>> locks_;
  // Summaries of files already read, checked against the file's time and size.
  std::map<std::string, CacheEntry> cache_;
};

}  // namespace quillon::chats
