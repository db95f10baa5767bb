// Self-check cases for what only POSIX systems have: paths and arguments
// that are any bytes, not text.

#include "main/self_check.h"

#include <gtest/gtest.h>

#include <string>

#include "main/self_check_program.h"

namespace quillon::app {
namespace {

TEST(SelfCheckReport, DataFolderNameThatIsNotTextGetsTheReplacementCharacter) {
  TempFolder temp;
  const std::shared_ptr<state::AppState> state = state::build_app_state(temp.path() / "Q", "t");
  state->data_dir = fs::path("/tmp/a \"q\"\\b/\xc3\xa9/bad\xff/QuillonDesktop");
  const std::string report = self_check_report(*state, false);
  EXPECT_NE(report.find("\n  \"data_dir\": \"/tmp/a \\\"q\\\"\\\\b/\xc3\xa9/bad\xef\xbf\xbd/QuillonDesktop\",\n"),
            std::string::npos)
      << report;
}

TEST_F(SelfCheckProgram, ArgumentThatIsNotTextEndsAtOnce) {
  expect_argument_refused("bad\xff");
}

}  // namespace
}  // namespace quillon::app
