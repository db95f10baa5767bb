// The local API's settings file and the service that opens and closes its
// listener.

#include "server/local_api.h"

#include <fstream>
#include <sstream>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include "core/json_writer.h"
#include "core/record_reader.h"
#include "core/text.h"
#include "platform/private_file.h"

namespace quillon::server {

namespace {

using core::Schema;

// Built once, on first use. The order of the members matters: parse_settings fetches them by index
// (0 enabled, 1 port, 2 key, 3 allowed_origins), so both must change together.
const Schema& settings_schema() {
  static const auto schema = Schema::record(
      "LocalApiSettings", {{"enabled", Schema::boolean()},
                           {"port", Schema::u32()},
                           {"key", Schema::string()},
                           {"allowed_origins", Schema::optional(Schema::list(Schema::string()))}});
  return *schema;
}

std::optional<LocalApiSettings> parse_settings(std::string_view text) {
  auto value = core::read_record(text, settings_schema(), core::Trailing::kForbid);
  if (!value.has_value()) return std::nullopt;
  auto& items = value.value().items();
  const std::uint32_t port = items.at(1).u32();
  // Checked before narrowing to 16 bits: 73616 would otherwise turn into port 8080. A bad port
  // rejects the whole record, not just this member.
  if (port == 0 || port > 65535) return std::nullopt;
  LocalApiSettings out;
  out.enabled = items.at(0).boolean();
  out.port = static_cast<std::uint16_t>(port);
  out.key = items.at(2).take_str();
  if (!items.at(3).is_null()) {
    for (auto& origin : items.at(3).items()) out.allowed_origins.push_back(origin.take_str());
  }
  return out;
}

// The serve task of one listener; its failure ends only that listener.
asio::awaitable<void> run_listener(tcp::acceptor acceptor, Handler handler, ServeOptions options,
                                   std::shared_ptr<ServeControl> control) {
  try {
    co_await serve(std::move(acceptor), std::move(handler), options, std::move(control));
  } catch (const std::exception&) {
  }
}

}  // namespace

fs::path local_api_settings_path(const fs::path& data_dir) { return data_dir / "api.json"; }

// A file that can't be opened, read or parsed yields default settings as a whole, never a partly
// filled value, and the caller is not told which case it was.
LocalApiSettings load_local_api_settings(const fs::path& data_dir) {
  std::ifstream in(local_api_settings_path(data_dir), std::ios::binary);
  if (!in) return {};
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) return {};
  const std::string text = std::move(buffer).str();
  if (!core::is_valid_utf8(text)) return {};
  return parse_settings(text).value_or(LocalApiSettings{});
}

// Writes the same four member names that settings_schema reads, so a saved file loads again. An
// empty origin list is written as an empty array.
std::string local_api_settings_json(const LocalApiSettings& settings) {
  std::string out;
  core::JsonWriter w(out, core::JsonWriter::Style::kPretty);
  w.begin_object();
  w.member("enabled", settings.enabled);
  w.member("port", settings.port);
  w.member("key", settings.key);
  w.key("allowed_origins");
  w.begin_array();
  for (const auto& origin : settings.allowed_origins) w.string(origin);
  w.end_array();
  w.end_object();
  return out;
}

Status save_local_api_settings(const fs::path& data_dir, const LocalApiSettings& settings) {
  return platform::replace_private_file(local_api_settings_path(data_dir), local_api_settings_json(settings));
}

std::string local_api_status_json(const LocalApiStatus& status) {
  std::string out;
  core::JsonWriter w(out);
  w.begin_object();
  w.member("enabled", status.enabled);
  w.member("error", status.error);
  w.member("key", status.key);
  w.member("listening", status.listening);
  w.member("port", status.port);
  w.end_object();
  return out;
}

// Loads the settings but opens no listener; restore() does that. The path is read through state_
// because the parameter has been moved from, so state_ must be declared before settings_ in the
// class.
LocalApiService::LocalApiService(std::shared_ptr<state::AppState> state, asio::any_io_executor executor,
                                 LocalApiOptions options)
    : state_(std::move(state)),
      executor_(std::move(executor)),
      options_(std::move(options)),
      settings_(load_local_api_settings(state_->data_dir)) {}

LocalApiService::~LocalApiService() { stop_listener(); }

// One lock covers all the fields, so they belong to the same moment. The port is the configured
// one, while listening follows bound_port_; after a failed bind the two can differ.
LocalApiStatus LocalApiService::status() const {
  std::lock_guard g(mutex_);
  LocalApiStatus s;
  s.enabled = settings_.enabled;
  s.port = settings_.port;
  s.listening = bound_port_ != 0;
  s.error = error_;
  s.key = settings_.key;
  return s;
}

std::string LocalApiService::key() const {
  std::lock_guard g(mutex_);
  return settings_.key;
}

std::vector<std::string> LocalApiService::allowed_origins() const {
  std::lock_guard g(mutex_);
  return settings_.allowed_origins;
}

std::uint16_t LocalApiService::bound_port() const {
  std::lock_guard g(mutex_);
  return bound_port_;
}

void LocalApiService::stop_listener() {
  std::shared_ptr<ServeControl> control;
  {
    std::lock_guard g(mutex_);
    // Taking the control out under the lock makes a second call find null. stop() runs after the
    // lock is released, so closing the listener never happens with mutex_ held.
    control = std::exchange(control_, nullptr);
    bound_port_ = 0;
  }
  if (control) control->stop();
}

// Binds before touching the running listener: a failed bind only records error_ and returns false,
// and the old listener keeps serving.
bool LocalApiService::open_listener(std::uint16_t port) {
  auto acceptor = bind_loopback(executor_, port);
  if (!acceptor.has_value()) {
    std::lock_guard g(mutex_);
    error_ = acceptor.error().message;
    return false;
  }
  // Must come before the new values are stored, since it clears control_ and bound_port_. It takes
  // mutex_ itself, hence the call outside the locked blocks.
  stop_listener();
  auto control = std::make_shared<ServeControl>();
  {
    std::lock_guard g(mutex_);
    control_ = control;
    bound_port_ = port;
    error_.reset();
  }
  // The listener closes on a strand of its own (ServeControl's rule).
  asio::co_spawn(asio::make_strand(executor_),
                 run_listener(std::move(acceptor).value(), build_local_api_handler(shared_from_this(), port),
                              options_.serve, control),
                 asio::detached);
  return true;
}

// Callers hold changes_, not mutex_, which is taken here only after the file is written, so
// readers don't wait for the disk. When the write fails, the new settings still take effect in
// memory and error_ tells why.
void LocalApiService::save_locked(const LocalApiSettings& settings) {
  Status saved = save_local_api_settings(state_->data_dir, settings);
  std::lock_guard g(mutex_);
  settings_ = settings;
  if (!saved.has_value()) error_ = saved.error().message;
}

// The caller must already hold changes_. In both branches error_ is cleared before save_locked, so
// that a failed write stays visible in the returned status.
asio::awaitable<LocalApiStatus> LocalApiService::apply(LocalApiSettings wanted) {
  if (!wanted.enabled) {
    stop_listener();
    {
      std::lock_guard g(mutex_);
      error_.reset();
    }
    save_locked(wanted);
    co_return status();
  }
  if (wanted.key.empty()) wanted.key = options_.make_key();
  // Compares with the port really bound, not the configured one: with 8080 configured but nothing
  // listening, current is 0 and the listener is opened. An unchanged port is not bound again, as
  // the service's own listener holds it.
  const std::uint16_t current = bound_port();
  if (current != wanted.port) {
    // The new port first: should it fail, the old listener goes on.
    if (!open_listener(wanted.port)) co_return status();
  } else {
    std::lock_guard g(mutex_);
    error_.reset();
  }
  // Reached only with a listener in place. Moving from 8080 to a taken 9090 returns earlier, so
  // memory and disk keep 8080 and a key made just above is dropped.
  save_locked(wanted);
  co_return status();
}

asio::awaitable<LocalApiStatus> LocalApiService::restore() {
  // Held until the coroutine ends, across its suspensions, so changes run one after another.
  // mutex_ guards only short field accesses and is released before any co_await.
  auto lock = co_await changes_.lock();
  LocalApiSettings wanted;
  {
    std::lock_guard g(mutex_);
    wanted = settings_;
  }
  if (!wanted.enabled) co_return status();
  // Nothing changes on disk at start unless a key had to be made.
  if (wanted.key.empty()) co_return co_await apply(std::move(wanted));
  // The result is not needed: a failure is already in error_ and shows in the status, and the
  // settings stay enabled.
  open_listener(wanted.port);
  co_return status();
}

// Starts from a copy of the current settings, so the key and origins survive, and so does the port
// when none is given. Copying under changes_ keeps two overlapping calls from losing each other's
// change.
asio::awaitable<LocalApiStatus> LocalApiService::configure(bool enabled, std::optional<std::uint16_t> port) {
  auto lock = co_await changes_.lock();
  LocalApiSettings wanted;
  {
    std::lock_guard g(mutex_);
    wanted = settings_;
  }
  wanted.enabled = enabled;
  if (port.has_value()) wanted.port = *port;
  co_return co_await apply(std::move(wanted));
}

// Replaces the key without restarting the listener; key() returns the new one as soon as
// save_locked has stored it, even if the file could not be written.
asio::awaitable<LocalApiStatus> LocalApiService::new_key() {
  auto lock = co_await changes_.lock();
  LocalApiSettings wanted;
  {
    std::lock_guard g(mutex_);
    wanted = settings_;
  }
  wanted.key = options_.make_key();
  save_locked(wanted);
  co_return status();
}

}  // namespace quillon::server
