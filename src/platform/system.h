#pragma once
// Operating-system facts and services. One implementation file per platform
// (system_posix.cpp here); no platform conditionals outside this folder.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace quillon::platform {

namespace fs = std::filesystem;

// The folder in which the program's own data folder is made. Linux: the value
// of LOCALAPPDATA when that variable is set (even when empty, which gives the
// empty path), else $XDG_DATA_HOME when not empty, else $HOME/.local/share
// when HOME is not empty, else the temporary folder. Only the HOME case
// creates anything: the missing folders of .local/share, with mode 0700; a
// failure there is left to the caller's own folder creation to meet.
fs::path data_parent_dir();

// The system's temporary folder.
fs::path temp_dir();

// Logical processors; 0 when the system does not say.
unsigned logical_processor_count();

// Total physical memory in bytes; 0 when the query fails.
std::uint64_t total_physical_memory_bytes();

// One uniformly drawn 32-bit value from the operating system's secure
// generator (getrandom, else /dev/urandom). Thread-safe.
std::uint32_t secure_random_u32();

// The path as UTF-8 text; parts that are not valid text become U+FFFD.
std::string path_to_text(const fs::path& path);

// The path as UTF-8 text when all of it is valid text; nullopt otherwise.
std::optional<std::string> path_text_if_valid(const fs::path& path);

// The path named by UTF-8 text (the program's texts are UTF-8; on Windows a
// path built from a narrow string would be read in the ANSI code page).
// Every conversion from text to a path goes through here.
fs::path path_from_text(std::string_view text);

// True when `name` (one path component) is a device name that Windows
// reserves in every folder: CON, PRN, AUX, NUL, COM1 to COM9 and LPT1 to LPT9,
// in any letter case and with any extension ("nul.txt"). Always false on
// systems without such names.
bool is_reserved_file_name(std::string_view name);

// Whether TLS clients add the system's own root certificates (the Windows
// store) to those of their CA file; Linux has only the file.
bool tls_uses_system_store();

// The inference server's program file name ("llama-server" on Linux).
std::string server_program_name();

// Hands a folder or a URL to the desktop (xdg-open, found through PATH; on
// Windows explorer), which opens it in the file manager or the browser, without waiting for
// it; it is reaped in the background when it ends. Failures to start it are
// returned, never thrown. The caller vets what it passes.
Status open_in_desktop(const std::string& target);
// open_in_desktop for a folder.
Status open_folder(const fs::path& folder);

// The program's command line as texts, the program first: argv as given on
// POSIX; on Windows the wide command line converted to UTF-8 (argv there is
// in the ANSI code page), where an unpaired surrogate, the Windows form of
// an argument that is not text, keeps its three-byte form, which is not
// UTF-8 either.
std::vector<std::string> program_arguments(int argc, char** argv);

// Opens the null device on each of the standard input, output and error that
// is closed, so that nothing opened later takes its place and what is
// written there is discarded. On Windows standard output and error are also
// put in binary mode, so "\n" is written as it is. Call first thing at start.
void ensure_standard_streams();

// Makes a write to a pipe without a reader fail with an error instead of
// ending the process (POSIX raises SIGPIPE); child processes get the default
// back. Call once at start.
void ignore_broken_pipe_signal();

// True when the path names a regular file (links followed); false on any
// error.
bool is_file(const fs::path& path);

// Sets (or, with nullopt, removes) a variable of this process's environment,
// for tests and for the children they start. Not thread-safe with env().
void set_env(const char* name, const std::optional<std::string>& value);

// This process's id.
std::uint32_t current_process_id();

// A regular file's size and last change, read with one system call (links
// followed); nullopt for anything else and on any error.
struct FileFacts {
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;  // since 1970
  bool operator==(const FileFacts&) const = default;
};
std::optional<FileFacts> file_facts(const fs::path& path);

// An environment variable; nullopt when unset (an empty value is set).
// Every environment read of the program goes through here.
std::optional<std::string> env(const char* name);

}  // namespace quillon::platform
