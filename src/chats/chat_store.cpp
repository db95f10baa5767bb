/*
 * Stores each conversation as one JSON file named after its id and keeps a cache of summaries so
 * that listing need not parse every file again. Reads pass through load, which accepts a file only
 * if its size, encoding, structure and id are right; save and rename both end in write, which
 * replaces the file and updates the cache. mu_ guards the cache and the table of locks and is not
 * held during file access. The methods that change a file do not take the per-conversation lock
 * themselves, so a caller holds the result of lock(id) around them to keep their load and write
 * together.
 */
#include "chats/chat_store.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <system_error>
#include <utility>

#include "core/json.h"
#include "core/text.h"
#include "platform/file_sync.h"

namespace quillon::chats {

namespace {

using core::Schema;

// Digits and capitals without I, L, O and U. No dot or slash is among them, so an id that passes
// is_chat_id is a plain file name.
constexpr std::string_view kAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
constexpr const char* kUnknown = "Unknown conversation";

const Schema& conversation_schema() {
  // The order counts: parse_conversation fetches these fields by position, 0 to 4.
  static const auto schema = Schema::record("Conversation", {
                                                                {"id", Schema::string()},
                                                                {"title", Schema::string()},
                                                                {"created", Schema::string()},
                                                                {"updated", Schema::string()},
                                                                {"messages", Schema::list(chat_message_schema())},
                                                            });
  return *schema;
}

// get, rename and remove give this for a damaged file as well as a missing one; only save tells
// them apart.
ChatError not_found() { return ChatError{ChatError::Kind::kNotFound, kUnknown}; }

// The file of that name as read from disk: nullopt when it does not exist;
// an error when it exists but is no readable conversation of that id.
struct Loaded {
  // True without a conversation means a damaged file, which save refuses to overwrite.
  bool exists = false;
  std::optional<Conversation> conversation;
  // Worded to follow "The saved file of conversation <id> " in the message that save builds.
  std::string problem;  // why an existing file is not a conversation
};

Loaded load(const fs::path& path, const std::string& id) {
  Loaded out;
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec) {
    // The link itself is examined, not its target, so a dangling link counts as existing and save
    // leaves it alone.
    out.exists = fs::exists(fs::symlink_status(path, ec));
    out.problem = "cannot be read";
    return out;
  }
  out.exists = true;
  // Tested before reading, so an oversized file is never pulled into memory. write applies the
  // same limit.
  if (size > kMaxChatFileBytes) {
    out.problem = "is larger than 4 MiB";
    return out;
  }
  std::ifstream in(path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A failed open sets failbit, leaving the stream neither good nor at its end.
  if (!in.good() && !in.eof()) {
    out.problem = "cannot be read";
    return out;
  }
  if (!core::is_valid_utf8(text)) {
    out.problem = "is not UTF-8 text";
    return out;
  }
  auto parsed = parse_conversation(text);
  if (!parsed.has_value()) {
    out.problem = "is not a conversation (" + parsed.error().message + ")";
    return out;
  }
  // Catches a file copied or renamed by hand, which would otherwise appear under an id its content
  // does not carry.
  if (parsed->id != id) {
    out.problem = "holds another conversation's id";
    return out;
  }
  out.conversation = std::move(parsed).value();
  return out;
}

ChatSummary summary_of(const Conversation& c) {
  return ChatSummary{c.id, c.title, c.updated, c.messages.size()};
}

// The needle must already be in lower case; list converts it once for all files.
bool holds(std::string_view text, const std::string& lower_needle) {
  return core::ascii_lower(text).find(lower_needle) != std::string::npos;
}

}  // namespace

bool is_chat_id(std::string_view text) {
  if (text.size() != kChatIdLength) return false;
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return kAlphabet.find(c) != std::string_view::npos; });
}

const std::shared_ptr<const core::Schema>& chat_message_schema() {
  static const std::shared_ptr<const Schema> schema =
      Schema::record("ChatMessage", {
                                        {"role", Schema::string()},
                                        {"content", Schema::string()},
                                        {"thought", Schema::optional(Schema::string())},
                                        {"tps", Schema::optional(Schema::f64())},
                                    });
  return schema;
}

// Expects a value read with chat_message_schema and takes its fields by position. A new message
// field has to be added there, here and in write_conversation.
ChatMessage chat_message_from_value(core::Value value) {
  auto& fields = value.items();
  ChatMessage m;
  m.role = fields.at(0).take_str();
  m.content = fields.at(1).take_str();
  if (!fields.at(2).is_null()) m.thought = fields.at(2).take_str();
  if (!fields.at(3).is_null()) m.tps = fields.at(3).f64();
  return m;
}

void write_conversation(core::JsonWriter& w, const Conversation& c) {
  w.begin_object();
  w.member("id", c.id);
  w.member("title", c.title);
  w.member("created", c.created);
  w.member("updated", c.updated);
  w.key("messages");
  w.begin_array();
  for (const auto& m : c.messages) {
    w.begin_object();
    w.member("role", m.role);
    w.member("content", m.content);
    w.member("thought", m.thought);
    w.key("tps");
    w.optional_f64(m.tps);
    w.end_object();
  }
  w.end_array();
  w.end_object();
}

std::string conversation_to_json(const Conversation& c) {
  std::string out;
  core::JsonWriter w(out, core::JsonWriter::Style::kPretty);
  write_conversation(w, c);
  return out;
}

Result<Conversation, core::ReadError> parse_conversation(std::string_view text) {
  auto value = core::read_record(text, conversation_schema(), core::Trailing::kForbid);
  if (!value.has_value()) return std::move(value).error();
  auto& fields = value->items();
  Conversation c;
  c.id = fields.at(0).take_str();
  c.title = fields.at(1).take_str();
  c.created = fields.at(2).take_str();
  c.updated = fields.at(3).take_str();
  auto& messages = fields.at(4).items();
  c.messages.reserve(messages.size());
  for (auto& m : messages) c.messages.push_back(chat_message_from_value(std::move(m)));
  return c;
}

// The fixed width makes text order equal time order for four-digit years, which the sort in list
// relies on.
std::string iso8601_utc(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  // floor rounds down even before 1970: one millisecond before the epoch gives
  // 1969-12-31T23:59:59.999Z, not a negative time of day.
  const auto ms = floor<milliseconds>(time);
  const auto day = floor<days>(ms);
  const year_month_day ymd{day};
  const hh_mm_ss<milliseconds> hms{ms - day};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()), static_cast<int>(hms.subseconds().count()));
  return buf;
}

ChatStore::ChatStore(fs::path chats_dir, Clock now) : dir_(std::move(chats_dir)), now_(std::move(now)) {
  // An empty clock is replaced here, so save can call now_ without a test.
  if (!now_) now_ = [] { return std::chrono::system_clock::now(); };
}

boost::asio::awaitable<ChatStore::Lock> ChatStore::lock(const std::string& id) {
  std::shared_ptr<core::AsyncMutex> mutex;
  {
    // Released before the co_await below, since a suspended coroutine must not keep a thread
    // mutex. The id is not used after that point either.
    std::lock_guard g(mu_);
    auto& slot = locks_[id];
    if (!slot) slot = std::make_shared<core::AsyncMutex>();
    mutex = slot;
  }
  auto guard = co_await mutex->lock();
  // The shared pointer travels with the guard, so the mutex outlives its holder.
  co_return Lock{std::move(mutex), std::move(guard)};
}

fs::path ChatStore::path_of(const std::string& id) const { return dir_ / (id + ".json"); }

std::vector<ChatSummary> ChatStore::list(std::string_view filter) {
  const std::string needle = core::ascii_lower(filter);
  std::vector<ChatSummary> out;
  std::vector<std::string> seen;
  std::error_code ec;
  // A missing folder sets ec, so the loop is skipped and the list is empty.
  fs::directory_iterator it(dir_, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // The 5 is the length of ".json".
    if (name.size() != kChatIdLength + 5 || !core::ends_with(name, ".json")) continue;
    const std::string id = name.substr(0, kChatIdLength);
    if (!is_chat_id(id)) continue;
    // Taken before the file is loaded: if it changes in between, the cached facts are the older
    // ones, and the next listing sees the difference and loads again.
    const auto facts = platform::file_facts(it->path());
    if (!facts) continue;

    std::optional<CacheEntry> entry;
    {
      std::lock_guard g(mu_);
      if (auto hit = cache_.find(id); hit != cache_.end() && hit->second.facts == *facts) entry = hit->second;
    }
    std::optional<Conversation> full;
    if (!entry) {
      Loaded loaded = load(it->path(), id);
      // A damaged file is left out and not cached, so each listing tries it anew.
      if (!loaded.conversation) continue;
      // The summary must be made before the next line moves the conversation away.
      entry = CacheEntry{*facts, summary_of(*loaded.conversation)};
      full = std::move(loaded.conversation);
      std::lock_guard g(mu_);
      cache_[id] = *entry;
    }
    // Recorded before the filter is applied; otherwise a search would drop the cache entries of
    // every conversation that does not match.
    seen.push_back(id);
    // The title is tried first because it is cached; only a miss needs the messages. Thoughts are
    // not searched.
    if (!needle.empty() && !holds(entry->summary.title, needle)) {
      if (!full) full = load(it->path(), id).conversation;
      if (!full) continue;
      const bool any = std::any_of(full->messages.begin(), full->messages.end(),
                                   [&](const ChatMessage& m) { return holds(m.content, needle); });
      if (!any) continue;
    }
    out.push_back(entry->summary);
  }
  {
    // Files gone from the folder leave the cache.
    std::sort(seen.begin(), seen.end());
    std::lock_guard g(mu_);
    // An entry that another thread added during the walk may go too, which costs only one more
    // load.
    std::erase_if(cache_, [&](const auto& item) { return !std::binary_search(seen.begin(), seen.end(), item.first); });
  }
  std::sort(out.begin(), out.end(), [](const ChatSummary& a, const ChatSummary& b) {
    // Newest first, with the id settling ties so that the order is stable between calls.
    if (a.updated != b.updated) return a.updated > b.updated;
    return a.id > b.id;
  });
  return out;
}

ChatResult<Conversation> ChatStore::get(const std::string& id) {
  Loaded loaded = load(path_of(id), id);
  if (!loaded.conversation) return not_found();
  return std::move(*loaded.conversation);
}

ChatResult<Conversation> ChatStore::save(const std::string& id, std::string title,
                                         std::vector<ChatMessage> messages) {
  Loaded existing = load(path_of(id), id);
  if (existing.exists && !existing.conversation) {
    return ChatError{ChatError::Kind::kDamaged,
                     "The saved file of conversation " + id + " " + existing.problem +
                         "; it was left as it is"};
  }
  Conversation c;
  c.id = id;
  c.title = std::move(title);
  c.updated = iso8601_utc(now_());
  // A new conversation reuses the updated stamp, so both times are equal; an existing one keeps
  // its creation time.
  c.created = existing.conversation ? existing.conversation->created : c.updated;
  c.messages = std::move(messages);
  return write(std::move(c));
}

ChatResult<Conversation> ChatStore::rename(const std::string& id, std::string title) {
  Loaded existing = load(path_of(id), id);
  if (!existing.conversation) return not_found();
  Conversation c = std::move(*existing.conversation);
  // The updated time is left alone, so renaming does not move the conversation in the list.
  c.title = std::move(title);
  return write(std::move(c));
}

ChatResult<Ok> ChatStore::remove(const std::string& id) {
  const fs::path path = path_of(id);
  // Loading first means that only a readable conversation with this id is deleted.
  if (!load(path, id).conversation) return not_found();
  std::error_code ec;
  fs::remove(path, ec);
  if (ec) return ChatError{ChatError::Kind::kIo, "Failed deleting conversation " + id + ": " + ec.message()};
  forget(id);
  return Ok{};
}

ChatResult<Conversation> ChatStore::write(Conversation c) {
  const std::string bytes = conversation_to_json(c);
  // Checked before the disk is touched, so a refused save leaves the old file as it was.
  if (bytes.size() > kMaxChatFileBytes) {
    return ChatError{ChatError::Kind::kTooLarge,
                     "Conversation too large to save: " + std::to_string(bytes.size()) +
                         " bytes, at most 4 MiB (4194304 bytes)"};
  }
  std::error_code ec;
  // The error is not examined, because without the folder the write below fails and reports it.
  fs::create_directories(dir_, ec);
  const fs::path path = path_of(c.id);
  Status written = platform::replace_file_whole(path, bytes);
  if (!written.has_value()) {
    return ChatError{ChatError::Kind::kIo, "Failed saving conversation: " + written.error().message};
  }
  const auto facts = platform::file_facts(path);
  std::lock_guard g(mu_);
  if (!facts) {
    // Without facts the entry could not be compared with the file, so it is dropped and the next
    // listing loads the file.
    cache_.erase(c.id);
  } else {
    cache_[c.id] = CacheEntry{*facts, summary_of(c)};
  }
  return c;
}

void ChatStore::forget(const std::string& id) {
  std::lock_guard g(mu_);
  cache_.erase(id);
}

}  // namespace quillon::chats
