// Cases that hold only on POSIX systems: rpc-server as a shell script.

#include "workers/workers_fixture.h"

namespace quillon::workers::testing {
namespace {

TEST_F(WorkersTest, AnRpcServerThatExitsAtStartShowsItsOwnWords) {
  // A port taken between the test and the start, as rpc-server reports it.
  make();
  const fs::path program = engine::rpc_server_exe_path(dir_.path());
  write_file(program, "#!/bin/sh\necho 'bind failed: Address already in use' >&2\nexit 1\n");
  fs::permissions(program, fs::perms::owner_all);
  Status failed = share_on("127.0.0.1", closed_port());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, "rpc-server exited early (exit code: 1):\nbind failed: Address already in use");
  ShareStatus s = share();
  EXPECT_EQ(s.error, failed.error().message);
  EXPECT_FALSE(s.enabled);
}

}  // namespace
}  // namespace quillon::workers::testing
