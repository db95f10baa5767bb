// The worker list, workers.json, the reachability checker and the state
// document's part.

#include "workers/workers.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>

#include "core/json_writer.h"
#include "core/record_reader.h"
#include "core/text.h"
#include "platform/file_sync.h"
#include "workers/reachability.h"
#include "workers/worker_address.h"

namespace quillon::workers {

namespace {

const core::Schema& workers_file_schema() {
  using core::Schema;
  static const auto schema = Schema::record("WorkersFile", {{"workers", Schema::list(Schema::string())}});
  return *schema;
}

std::int64_t unix_ms_now() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Orders polls against check rounds. The steady clock never steps back, whereas the wall clock
// used for checked_at_ms can be adjusted and would upset that comparison.
std::int64_t steady_ns_now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Plain functions for what the coroutines below build: g++ 12 miscompiles
// some braced initializers in coroutine bodies.
WorkerCheck make_check(bool reachable) {
  WorkerCheck check;
  check.reachable = reachable;
  check.checked_at_ms = unix_ms_now();
  return check;
}

std::vector<WorkerView> list_views(const WorkerList& list) {
  std::vector<WorkerView> out;
  for (const auto& entry : list.entries) {
    WorkerView view;
    view.address = entry;
    // An entry that has not been checked yet has no item in checks, so its view keeps the default
    // reachable and checked_at.
    if (auto it = list.checks.find(entry); it != list.checks.end()) {
      view.reachable = it->second.reachable;
      view.checked_at = it->second.checked_at_ms;
    }
    out.push_back(std::move(view));
  }
  return out;
}

// The caller holds the list lock. Checks are keyed by the exact entry text, so an entry whose
// letter case alone changed loses its old result.
void keep_checks_of(WorkerList& list, const std::vector<std::string>& entries) {
  list.entries = entries;
  std::erase_if(list.checks, [&](const auto& item) {
    return std::find(entries.begin(), entries.end(), item.first) == entries.end();
  });
}

// One check; its outcome is kept only while the entry is still listed.
asio::awaitable<void> check_one(std::shared_ptr<Workers> workers, std::string entry) {
  auto endpoint = split_worker(entry);
  if (!endpoint.has_value()) co_return;
  // The connect runs without the list lock, so a slow worker does not hold up readers. The list
  // may be replaced meanwhile, which is why the entry is looked up again before the result is
  // stored.
  const bool reachable =
      co_await tcp_reachable(endpoint->host, endpoint->port, workers->timings.connect_deadline);
  auto list = co_await workers->list.lock();
  if (std::find(list->entries.begin(), list->entries.end(), entry) == list->entries.end()) co_return;
  list->checks[entry] = make_check(reachable);
}

// The checks run detached and nobody awaits them; each coroutine holds its own shared_ptr and copy
// of the entry, so both outlive the caller's.
void spawn_checks(const std::shared_ptr<Workers>& workers, const asio::any_io_executor& executor,
                  const std::vector<std::string>& entries) {
  for (const auto& entry : entries) asio::co_spawn(executor, check_one(workers, entry), asio::detached);
}

// Runs rounds of checks for as long as somebody polls: a round starts the checks, sleeps for
// check_interval and repeats only if a poll came at or after its start. The checking flag, set by
// note_poll before the spawn, marks that a loop is running.
asio::awaitable<void> check_loop(std::shared_ptr<Workers> workers) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer pause(executor);
  for (;;) {
    // Taken before the list is read, so a poll that arrives while this waits for the lock still
    // counts for the round.
    const std::int64_t round_start = steady_ns_now();
    const std::vector<std::string> entries = co_await worker_entries(*workers);
    if (entries.empty()) {
      // Nothing to check: the next poll after a new list starts a checker.
      workers->checking.store(false);
      co_return;
    }
    spawn_checks(workers, executor, entries);
    pause.expires_after(workers->timings.check_interval);
    co_await pause.async_wait(nothrow);
    if (workers->last_poll_ns.load() >= round_start) continue;
    // The flag is cleared before last_poll_ns is read again. If a late poll is then found,
    // exchange decides who carries on: true means that poll already started another loop and this
    // one ends, false means this one has taken the flag back.
    workers->checking.store(false);
    // A poll between the test and the store saw a checker still running and
    // started none: this one goes on for it.
    if (workers->last_poll_ns.load() < round_start || workers->checking.exchange(true)) co_return;
  }
}

}  // namespace

fs::path workers_file_path(const fs::path& data_dir) { return data_dir / "workers.json"; }

// Every failure, from a missing file to bad UTF-8, a schema mismatch or a refused entry, gives an
// empty list without an error.
std::vector<std::string> load_workers(const fs::path& data_dir) {
  std::ifstream in(workers_file_path(data_dir), std::ios::binary);
  if (!in) return {};
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || !core::is_valid_utf8(text)) return {};
  auto value = core::read_record(text, workers_file_schema(), core::Trailing::kForbid);
  if (!value.has_value()) return {};
  std::vector<std::string> entries;
  for (auto& item : value.value().items().at(0).items()) entries.push_back(item.take_str());
  // Entries go onto a command line: a file edited by hand into a bad one is
  // not taken at all.
  if (!check_workers(entries).has_value()) return {};
  return entries;
}

Status save_workers(const fs::path& data_dir, const std::vector<std::string>& entries) {
  std::string text;
  core::JsonWriter w(text, core::JsonWriter::Style::kPretty);
  w.begin_object();
  w.key("workers");
  w.begin_array();
  for (const auto& entry : entries) w.string(entry);
  w.end_array();
  w.end_object();

  return platform::replace_file_whole(workers_file_path(data_dir), text);
}

asio::awaitable<Status> replace_workers(std::shared_ptr<Workers> workers, std::vector<std::string> entries) {
  if (auto checked = check_workers(entries); !checked.has_value()) co_return checked;
  {
    // file_mutex stays held across the save and the list update, so two replacements cannot leave
    // the file with one list and memory with the other. Saving comes first: if it fails, the list
    // in memory is unchanged.
    auto file_guard = co_await workers->file_mutex.lock();
    if (auto saved = save_workers(workers->data_dir, entries); !saved.has_value()) co_return saved;
    auto list = co_await workers->list.lock();
    // A check of an entry no longer listed is dropped; one still listed stays.
    keep_checks_of(*list, entries);
  }
  const auto executor = co_await asio::this_coro::executor;
  // Both locks are released by now. New entries get a result without waiting for a poll, and kept
  // ones are checked again.
  spawn_checks(workers, executor, entries);
  co_return ok();
}

asio::awaitable<std::vector<std::string>> worker_entries(Workers& workers) {
  auto list = co_await workers.list.lock();
  co_return list->entries;
}

void note_poll(const std::shared_ptr<Workers>& workers, asio::any_io_executor executor) {
  // The time is stored before the flag is tested. A loop about to stop clears the flag and then
  // reads the time, so either it sees this poll or the exchange here finds the flag clear and
  // starts a new loop.
  workers->last_poll_ns.store(steady_ns_now());
  if (workers->checking.exchange(true)) return;
  asio::co_spawn(executor, check_loop(workers), [workers](std::exception_ptr error) {
    // A loop that ends by an exception has not cleared the flag itself; left set, it would stop
    // later polls from starting another.
    if (error) workers->checking.store(false);
  });
}

asio::awaitable<WorkersStatus> workers_status(Workers& workers) {
  WorkersStatus out;
  {
    auto list = co_await workers.list.lock();
    // The views are copied under the list lock, which is released before share_status takes the
    // share lock, so the two are not held together.
    out.list = list_views(*list);
  }
  out.share = co_await share_status(workers);
  co_return out;
}

}  // namespace quillon::workers
