/*
 * Checks the self-check report in two ways: self_check_report called directly on a state built in
 * a temporary folder, and the built program run as a child process with its output captured. The
 * text of a report goes through report_values, which checks the line layout against kKeys and
 * returns the raw value texts in that same order, so tests pick a value by its position. The
 * program tests also parse the output as JSON and look at what the run left in the folder that
 * stood for LOCALAPPDATA.
 */
#include "main/self_check.h"

#include <gtest/gtest.h>

#include "main/self_check_program.h"
#include "support/test_support.h"

#include <chrono>
#include <cmath>
#include <fstream>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "catalog/catalog.h"
#include "core/json.h"
#include "platform/child_process.h"
#include "platform/system.h"

namespace quillon::app {
namespace {

namespace fs = std::filesystem;

std::set<std::string> tree(const fs::path& root) { return test_support::file_tree(root); }

// The order is part of the contract: values[0] below is "app" and values[6] is "total_ram_gb". A
// key added in the middle shifts the literal indexes used in the tests.
const std::vector<std::string> kKeys = {"app",          "catalog_count",        "data_dir",
                                        "engine_installed", "ok", "recommended_model_id",
                                        "total_ram_gb", "version"};

// The report's layout: "{", one "  \"key\": value" line per key in the
// order above, "}". Returns the values' texts.
std::vector<std::string> report_values(const std::string& report) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t nl; (nl = report.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(report.substr(start, nl - start));
  }
  // The text after the last newline counts as a line, so eight keys must give exactly ten lines. A
  // report that ended in a newline would give an eleventh, empty one and fail.
  lines.push_back(report.substr(start));
  std::vector<std::string> values;
  EXPECT_EQ(lines.size(), kKeys.size() + 2);
  // The empty result makes the caller's size assertion stop the test before it indexes a value.
  if (lines.size() != kKeys.size() + 2) return values;
  EXPECT_EQ(lines.front(), "{");
  EXPECT_EQ(lines.back(), "}");
  for (std::size_t i = 0; i < kKeys.size(); ++i) {
    const std::string& line = lines[i + 1];
    const std::string head = "  \"" + kKeys[i] + "\": ";
    EXPECT_EQ(line.substr(0, head.size()), head) << line;
    std::string value = line.substr(head.size());
    // The last key has no comma after it; for the others the comma is checked and cut off, so the
    // count comes back as "6" and not "6,".
    const bool last = i + 1 == kKeys.size();
    if (!last) {
      EXPECT_EQ(value.back(), ',') << line;
      value.pop_back();
    }
    values.push_back(value);
  }
  return values;
}

TEST(SelfCheckReport, KeysValuesAndNumberForms) {
  TempFolder temp;
  const std::shared_ptr<state::AppState> state = state::build_app_state(temp.path() / "Q", "t");
  // JSON has no number for NaN or infinity, so both must print as null. The recommendation still
  // follows the raw figure: NaN gets the same model as 0.0, infinity the same as 16.0.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double ram;
    const char* ram_text;
    const char* recommended;
  };
  const Case cases[] = {
      // The state picked the edge row from 15.46 GiB; the report recomputes from 15.5.
      {15.5, "15.5", "qwen4-35b-a3b-balanced-q3_k_m"},
      {16.0, "16.0", "qwen4-35b-a3b-balanced-q3_k_m"},
      {15.4, "15.4", "qwen4-35b-a3b-edge-iq2_xs"},
      {7.5, "7.5", "quillon-v3-q4_k_m"},
      {0.0, "0.0", "quillon-v3-q3_k_m"},
      {nan, "null", "quillon-v3-q3_k_m"},
      {inf, "null", "qwen4-35b-a3b-balanced-q3_k_m"},
  };
  // The stored choice is deliberately at odds with most rows, so a report that merely copied it
  // would fail at 15.5, 16.0 and the others that expect another model.
  state->recommended_model_id = "qwen4-35b-a3b-edge-iq2_xs";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ram_text);
    state->total_ram_gb = c.ram;
    for (bool installed : {false, true}) {
      const std::string report = self_check_report(*state, installed);
      const std::vector<std::string> values = report_values(report);
      ASSERT_EQ(values.size(), kKeys.size());
      EXPECT_EQ(values[0], "\"QuillonDesktop\"");
      EXPECT_EQ(values[1], "6");
      EXPECT_EQ(values[3], installed ? "true" : "false");
      EXPECT_EQ(values[4], "true");
      EXPECT_EQ(values[5], std::string("\"") + c.recommended + "\"");
      EXPECT_EQ(values[6], c.ram_text);
      EXPECT_EQ(values[7], "\"3.0.1\"");
    }
  }
}

TEST(SelfCheckReport, DataFolderTextIsEscapedOnlyAsJsonRequires) {
  TempFolder temp;
  const std::shared_ptr<state::AppState> state = state::build_app_state(temp.path() / "Q", "t");
  // The quotes and the backslash must each gain a backslash, while the slashes and the two bytes
  // of the accented letter must pass through unchanged.
  state->data_dir = platform::path_from_text("/tmp/a \"q\"\\b/\xc3\xa9/QuillonDesktop");
  state->total_ram_gb = 31.3;
  EXPECT_EQ(self_check_report(*state, false),
            "{\n"
            "  \"app\": \"QuillonDesktop\",\n"
            "  \"catalog_count\": 6,\n"
            "  \"data_dir\": \"/tmp/a \\\"q\\\"\\\\b/\xc3\xa9/QuillonDesktop\",\n"
            "  \"engine_installed\": false,\n"
            "  \"ok\": true,\n"
            "  \"recommended_model_id\": \"qwen4-35b-a3b-balanced-q3_k_m\",\n"
            "  \"total_ram_gb\": 31.3,\n"
            "  \"version\": \"3.0.1\"\n"
            "}");
}

TEST_F(SelfCheckProgram, PrintsTheReportAndLeavesOnlyTheThreeFolders) {
  const auto outcome = run({"--self-check"}, platform::path_to_text(home_.path()));
  ASSERT_TRUE(outcome.has_value());
  EXPECT_TRUE(outcome->status.success()) << outcome->status.text() << "\n" << outcome->err;
  EXPECT_EQ(outcome->err, "");

  const std::string& out = outcome->out;
  ASSERT_FALSE(out.empty());
  ASSERT_EQ(out.back(), '\n');
  ASSERT_NE(out.substr(out.size() - 2), "\n\n");
  // The program ends its output with one newline that the report itself does not have, so it is
  // cut before the layout check.
  const std::vector<std::string> values = report_values(out.substr(0, out.size() - 1));
  ASSERT_EQ(values.size(), kKeys.size());

  const core::Json report = core::Json::parse(out);
  EXPECT_EQ(report["app"], "QuillonDesktop");
  EXPECT_EQ(report["catalog_count"], 6);
  EXPECT_EQ(report["data_dir"], platform::path_to_text(home_.path() / "QuillonDesktop"));
  EXPECT_EQ(report["engine_installed"], false);
  EXPECT_EQ(report["ok"], true);
  EXPECT_EQ(report["version"], "3.0.1");
  // A whole figure has to be printed as "16.0"; a plain "16" would parse as an integer and fail
  // here.
  ASSERT_TRUE(report["total_ram_gb"].is_number_float());
  const double ram = report["total_ram_gb"].get<double>();
  EXPECT_GT(ram, 0.0);
  EXPECT_NE(values[6].find('.'), std::string::npos) << "a whole figure keeps \".0\"";
  // Holds only for a figure with at most one decimal: 15.5 gives 155 and then 15.5 again, while
  // 15.46 would give 15.5.
  EXPECT_EQ(ram, std::round(ram * 10) / 10);
  EXPECT_EQ(report["recommended_model_id"], catalog::recommend_model_id(ram));

  EXPECT_EQ(tree(home_.path()),
            (std::set<std::string>{"QuillonDesktop/", "QuillonDesktop/models/",
                                   "QuillonDesktop/runs/", "QuillonDesktop/workspace/"}));
}

TEST_F(SelfCheckProgram, SeesAnInstalledServerProgram) {
  const fs::path engine = home_.path() / "QuillonDesktop" / "engine";
  fs::create_directories(engine);
  // The file gets no execute permission here, so on POSIX its presence alone must count as
  // installed.
  std::ofstream(engine / platform::server_program_name()) << "#!/bin/sh\n";

  // The flag stands last, after options for another mode, and must still win.
  const auto outcome = run({"--serve-only", "--port", "80", "--self-check"}, platform::path_to_text(home_.path()));
  ASSERT_TRUE(outcome.has_value());
  EXPECT_TRUE(outcome->status.success()) << outcome->err;
  const core::Json report = core::Json::parse(outcome->out);
  EXPECT_EQ(report["engine_installed"], true);
  EXPECT_FALSE(fs::exists(home_.path() / "QuillonDesktop" / "webview2"));
}

TEST_F(SelfCheckProgram, EmptyLocalAppDataMeansTheCurrentFolder) {
  // The working folder is home_, so the relative data folder is created there and not beside the
  // test.
  const auto outcome = run({"--self-check"}, "", std::nullopt, home_.path());
  ASSERT_TRUE(outcome.has_value());
  EXPECT_TRUE(outcome->status.success()) << outcome->err;
  EXPECT_EQ(core::Json::parse(outcome->out)["data_dir"], "QuillonDesktop");
  EXPECT_TRUE(fs::is_directory(home_.path() / "QuillonDesktop" / "workspace"));
}

TEST_F(SelfCheckProgram, FailedWriteToStandardOutputEndsWith101) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  // /dev/full opens normally but refuses each write, so the failure comes at the output step.
  // Because a file is passed, run() does not read it back; reading /dev/full would never end.
  const auto outcome = run({"--self-check"}, platform::path_to_text(home_.path()), fs::path("/dev/full"));
  ASSERT_TRUE(outcome.has_value());
  EXPECT_FALSE(outcome->status.signaled);
  EXPECT_EQ(outcome->status.code, 101);
  EXPECT_NE(outcome->err.find(": "), std::string::npos) << outcome->err;
  // The state was built before the write, so the folders exist.
  EXPECT_TRUE(fs::is_directory(home_.path() / "QuillonDesktop" / "runs"));
}

// An unpaired surrogate is not text on any system: bytes that are no UTF-8
// on POSIX, a lone UTF-16 unit in a Windows command line.
TEST_F(SelfCheckProgram, ArgumentWithAnUnpairedSurrogateEndsAtOnce) {
  // The three bytes follow the UTF-8 pattern for U+D800, a code point that UTF-8 forbids.
  expect_argument_refused("bad\xed\xa0\x80");
}

}  // namespace
}  // namespace quillon::app
