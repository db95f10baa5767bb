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

// The default base URL of the release host's API, which publishes each
// release asset's SHA-256.
inline constexpr const char* kDefaultReleaseApi = "https://api.github.com";

// The base URL of the releases API: QUILLON_RELEASE_API when set and not
// empty, else kDefaultReleaseApi. Trailing "/" are dropped. Read afresh at
// every call.
std::string release_api();

// api + "/repos/ggml-org/llama.cpp/releases/tags/b13171": the release's
// record, whose "assets" list each archive's "name" and "digest".
std::string release_digest_url(std::string_view api);

// This platform's archive name for the normalized variant
// ("llama-b13171-bin-ubuntu-x64.tar.gz" for "cpu" on Linux).
std::string engine_archive_name(std::string_view variant);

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
// pool, checks its SHA-256 against the digest the releases API publishes
// ("Engine archive failed verification: expected sha256 X, got Y", "Engine
// archive could not be verified: REASON"; either installs nothing), extracts
// it there and reports the outcome in `install` (and in last_error: cleared
// on success, set on failure). Never fails: every
// failure is recorded. The engine's download client is blocking and runs
// only on the blocking pool.
boost::asio::awaitable<void> run_engine_install(std::shared_ptr<EngineManager> engine,
                                                std::string requested_variant);

// Starts run_engine_install as a detached task on a strand of `executor`
// (its progress updates are then applied in order) and returns at once.
void spawn_engine_install(boost::asio::any_io_executor executor, std::shared_ptr<EngineManager> engine,
                          std::string requested_variant);

// Blocking. Unpacks the server, the RPC worker and every shared library of
// the archive (zip or tar.gz) flat into a staging folder beside `engine_dir`
// (data_dir/engine-staging), recreating symbolic links whose target is a
// plain file name, and writes variant.txt there; deletes the archive once
// every entry was walked. Only when the new engine is whole are the old
// engine's files (the programs, the libraries, variant.txt; nothing else)
// swapped out for it, so on any failure the old engine is left exactly as it
// was. An archive whose entries add up to more than 2 GiB, or with an entry
// above 1 GiB, is refused ("Archive too large: ..."). Returns the failure
// text ("Invalid zip: ...", "Archive did not contain llama-server", ...).
Status extract_engine_zip(fs::path engine_dir, fs::path archive, std::string variant);

// Blocking. Finishes a swap of engine files that was cut short (the program
// was killed during it), so the new engine is whole. False while a swap is
// still pending (under way, or failing again): the engine then does not count
// as installed. Cheap when none is pending: two file checks.
bool finish_interrupted_install(const fs::path& data_dir);

}  // namespace quillon::engine
