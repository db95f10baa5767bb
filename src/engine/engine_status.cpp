// The engine's fixed paths, the log tail, the process-tree kill and the
// status query.

#include "engine/engine.h"

#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <system_error>
#include <utility>

#include "core/text.h"
#include "engine/engine_install.h"
#include "platform/system.h"

namespace quillon::engine {

namespace {

// The whole file as bytes; nullopt when it cannot be opened or read (a folder
// of that name included).
std::optional<std::string> read_whole_file(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(out).str();
}

// The last `limit` bytes of a file; `cut` when the file is longer.
struct FileEnd {
  std::string bytes;
  bool cut = false;
};

std::optional<FileEnd> read_file_end(const fs::path& path, std::uint64_t limit) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  if (size < 0) return std::nullopt;
  FileEnd out;
  const auto want = static_cast<std::streamoff>(std::min<std::uint64_t>(static_cast<std::uint64_t>(size), limit));
  out.cut = want < size;
  in.seekg(size - want);
  out.bytes.resize(static_cast<std::size_t>(want));
  in.read(out.bytes.data(), want);
  out.bytes.resize(static_cast<std::size_t>(in.gcount()));
  return out;
}

// Enough for the 25 lines a notice quotes.
constexpr std::uint64_t kTailWindow = 64 * 1024;

}  // namespace

fs::path server_exe_path(const fs::path& data_dir) {
  return data_dir / "engine" / platform::server_program_name();
}

fs::path server_log_path(const fs::path& data_dir) { return data_dir / "logs" / "llama-server.log"; }

fs::path variant_file_path(const fs::path& data_dir) { return data_dir / "engine" / "variant.txt"; }

std::string tail_log(const fs::path& path, std::size_t lines) {
  auto text = read_file_end(path, kTailWindow);
  if (!text.has_value()) return "";
  std::string_view rest(text->bytes);
  // A window that starts inside the file starts inside a line: drop that part.
  if (text->cut) {
    auto nl = rest.find('\n');
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
  }
  std::vector<std::string_view> all;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    all.push_back(line);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  std::size_t first = all.size() > lines ? all.size() - lines : 0;
  std::string out;
  for (std::size_t i = first; i < all.size(); ++i) {
    if (i > first) out += '\n';
    out += all[i];
  }
  // The server writes model text into its log: a bad byte must not cost the
  // user the lines around it.
  return core::utf8_lossy(out);
}

void kill_server_tree(TrackedPid& tracked) {
  std::optional<std::uint32_t> pid;
  {
    std::lock_guard g(tracked.mutex);
    pid = std::exchange(tracked.pid, std::nullopt);
  }
  if (!pid.has_value()) return;
  platform::kill_process_tree(*pid);
}

boost::asio::awaitable<EngineStatus> engine_status(EngineManager& engine) {
  const fs::path exe = server_exe_path(engine.data_dir);

  // A server that ended by itself is noticed here, at the next poll.
  {
    auto server = co_await engine.server.lock();
    if (server->has_value()) {
      auto ended = (*server)->child.try_wait();
      if (ended.has_value() && ended->has_value()) {
        const platform::ExitStatus status = **ended;
        std::string label = (*server)->label;
        server->reset();
        {
          std::lock_guard g(engine.tracked_pid->mutex);
          engine.tracked_pid->pid.reset();
        }
        std::string tail = tail_log(server_log_path(engine.data_dir), 25);
        co_await engine.last_log_tail->set(std::move(tail));
        co_await engine.last_error->set(label + " process exited unexpectedly (" + status.text() + ")");
      }
    }
  }

  EngineStatus out;
  auto server = co_await engine.server.lock();
  out.busy = co_await engine.generating.get();
  out.loading_message = co_await engine.loading_message->get();
  out.last_error = co_await engine.last_error->get();
  out.last_log_tail = co_await engine.last_log_tail->get();
  out.install_progress = co_await engine.install->get();
  // A swap cut short by a kill is finished first; the server counts only
  // when the install that put it there finished.
  out.installed = finish_interrupted_install(engine.data_dir) && platform::is_file(exe);
  auto variant = read_whole_file(variant_file_path(engine.data_dir));
  if (variant.has_value() && core::is_valid_utf8(*variant)) {
    out.variant = std::string(core::trim_unicode(*variant));
  } else {
    out.variant = platform::is_file(exe) ? "installed" : "none";
  }
  out.exe_path = platform::path_to_text(exe);
  if (server->has_value()) {
    const RunningServer& running = **server;
    out.loaded_model_id = running.model_id;
    out.loaded_model_label = running.label;
    out.active_gpu_layers = running.gpu_layers;
    out.tidewell_active = running.tidewell;
  }
  server.unlock();
  out.loading = out.loading_message.has_value();
  co_return out;
}

}  // namespace quillon::engine
