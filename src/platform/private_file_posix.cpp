#include "platform/private_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace quillon::platform {

namespace {

std::string system_text() { return std::generic_category().message(errno); }

}  // namespace

Status replace_private_file(const std::filesystem::path& target, std::string_view text) {
  const std::filesystem::path temp = target.string() + ".tmp";
  // O_EXCL after an unlink: a left-over temporary file (or a link planted in
  // its place) is never written through with its old permissions.
  ::unlink(temp.c_str());
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail("Cannot create " + temp.string() + ": " + system_text());
  std::string failure;
  std::size_t done = 0;
  while (done < text.size() && failure.empty()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) failure = "Cannot write " + temp.string() + ": " + system_text();
    else done += static_cast<std::size_t>(n);
  }
  // The umask may have taken bits away, never added any; fchmod makes 0600 exact.
  if (failure.empty() && ::fchmod(fd, 0600) != 0) failure = "Cannot set the mode of " + temp.string() + ": " + system_text();
  if (failure.empty() && ::fsync(fd) != 0) failure = "Cannot write " + temp.string() + ": " + system_text();
  if (::close(fd) != 0 && failure.empty()) failure = "Cannot write " + temp.string() + ": " + system_text();
  if (failure.empty() && ::rename(temp.c_str(), target.c_str()) != 0) {
    failure = "Cannot replace " + target.string() + ": " + system_text();
  }
  if (!failure.empty()) {
    ::unlink(temp.c_str());
    return fail(std::move(failure));
  }
  return ok();
}

}  // namespace quillon::platform
