#pragma once
// The engine install: downloads a llama.cpp release archive, unpacks the
// server program and its shared libraries flat into data_dir/engine, records
// the build in variant.txt, and publishes progress and outcome in the engine's
// InstallProgress record.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/result.h"
#include "engine/engine_manager.h"

namespace quillon::engine {

// The default base URL of the release host.
inline constexpr const char* kDefaultReleaseHost = "https://github.com";

// The base URL of the release host: QUILLON_RELEASE_HOST when set and not
// empty (a scheme and host with an optional port), else kDefaultReleaseHost.
// Trailing "/" are dropped. Read afresh at every call.
std::string release_host();

// "cpu" for exactly "cpu" in any ASCII letter case, "vulkan" for every other
// text (an empty one and "cpu" with blanks around it included).
std::string normalize_engine_variant(std::string_view requested);

// host + "/ggml-org/llama.cpp/releases/download/b13171/" + this platform's
// archive name for the normalized variant.
std::string engine_archive_url(std::string_view host, std::string_view variant);

// data_dir/engine/<this platform's RPC worker program> (rpc-server on Linux,
// rpc-server.exe on Windows), kept from the release archive beside the server.
fs::path rpc_server_exe_path(const fs::path& data_dir);

// data_dir/engine/<this platform's archive file> (llama-engine.tar.gz.part
// on Linux).
fs::path engine_archive_path(const fs::path& data_dir);

// The install task: guards (a second install while one is active changes
// nothing), stops the running server, downloads the archive on the blocking
// pool, extracts it there and reports the outcome in `install` (and in
// last_error: cleared on success, set on failure). Never fails: every
// failure is recorded. The engine's download client is blocking and runs
// only on the blocking pool.
boost::asio::awaitable<void> run_engine_install(std::shared_ptr<EngineManager> engine,
                                                std::string requested_variant);

// Starts run_engine_install as a detached task on a strand of `executor`
// (its progress updates are then applied in order) and returns at once.
void spawn_engine_install(boost::asio::any_io_executor executor, std::shared_ptr<EngineManager> engine,
                          std::string requested_variant);

// Blocking. Removes the old engine's files from `engine_dir` (the server, the
// RPC worker, every shared library, variant.txt and leftovers of an interrupted
// install), then unpacks the server, the RPC worker and every shared library of the archive
// (zip or tar.gz) flat into `engine_dir`, each written under a temporary
// name and renamed into place; recreates symbolic links whose target is a
// plain file name; deletes the archive once every entry was walked; writes
// variant.txt last. Returns the failure text ("Invalid zip: ...",
// "Archive did not contain llama-server", ...) on failure.
Status extract_engine_zip(fs::path engine_dir, fs::path archive, std::string variant);

}  // namespace quillon::engine
