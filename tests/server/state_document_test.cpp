// The state document: its written form, the custom-model scan, the
// downloaded marks and the handler over a real data folder.

#include "server/state_document.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <system_error>
#include <string>
#include <vector>

#include "core/json.h"
#include "platform/system.h"
#include "server/handlers.h"
#include "server/server_test_support.h"
#include "support/test_support.h"

namespace quillon::server {
namespace {

namespace fs = std::filesystem;
using testing::run_sync;

using quillon::test_support::TempDir;

// `size` bytes beginning with `head`, sparse after it.
void write_file(const fs::path& p, std::uint64_t size, const std::string& head = "GGUF") {
  // Creates missing parent folders first, so a caller can pass a nested path such as
  // "sub/deep.gguf" directly; folders that already exist are left alone.
  fs::create_directories(p.parent_path());
  {
    // The inner block closes the stream, so the head has reached the file before it is resized. An
    // earlier file of the same name is emptied first.
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    // The head is cut to the wanted size: size 3 with "abc" writes all three bytes, while size 2
    // with "GGUF" would write just "GG".
    out << head.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(size, head.size())));
  }
  // Growing the file fills the rest with zero bytes, so size 1024 with the default head gives 4
  // head bytes and 1020 zeros without writing them out.
  fs::resize_file(p, size);
}

// Builds a catalog row in which the id, the filename, the sizes and the auxiliary file are the
// caller's and the rest is fixed filler. The snapshot test spells that filler out in its expected
// text, so changing a value here breaks it.
catalog::CatalogModel row(std::string id, std::string filename, std::uint64_t size,
                          std::optional<std::string> aux = std::nullopt, std::uint64_t aux_size = 0) {
  catalog::CatalogModel m;
  m.id = std::move(id);
  m.title = "T";
  m.quant = "Q";
  m.filename = std::move(filename);
  // Reads `m.filename` rather than the parameter, which was moved from on the line above.
  m.download_url = "http://h/" + m.filename;
  m.size_bytes = size;
  m.min_ram_gb = 4;
  m.target_note = "n";
  m.ppl = "1";
  m.gsm8k = "2";
  m.jbb_refusal = "3";
  m.agent_pass = "4";
  m.is_flagship = aux.has_value();
  if (aux.has_value()) {
    // The URL has to be built before the next line moves the name out of `aux`. Without an
    // auxiliary file both optional fields stay unset, which the snapshot test expects to be
    // written as null.
    m.auxiliary_url = "http://h/" + *aux;
    m.auxiliary_filename = std::move(aux);
    m.auxiliary_size_bytes = aux_size;
  }
  return m;
}

// Compares the complete text, so a changed key order, an added space or a missing field fails the
// test. Fields not set here, such as `temperature`, `max_steps` and the `local_api` record, show
// up in the expected text with their default values.
TEST(StateSnapshotJson, RecordsInDeclaredOrderWithTheirNumberForms) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  StateSnapshot s;
  s.total_ram_gb = 16.0;
  s.recommended_model_id = "m1";
  s.config.context_length = 8192;
  s.config.threads = 4;
  s.config.gpu_layers = -1;
  s.config.max_tokens = 0;
  s.config.enable_thinking = true;
  // Covers four kinds of character: the quote and the newline must come out escaped, while the two
  // UTF-8 bytes and the slash must pass through unchanged.
  s.config.system_prompt = "Say \"hi\" \xc3\xa9/\n";
  s.engine.installed = true;
  s.engine.variant = "cpu";
  s.engine.exe_path = "/d/engine/llama-server";
  s.engine.loaded_model_id = "local:a.gguf";
  s.engine.loaded_model_label = "a.gguf";
  s.engine.last_error = "boom";
  s.engine.last_log_tail = "l1\nl2";
  s.engine.active_gpu_layers = 0;
  s.engine.busy = true;
  s.engine.install_progress.message = "Done";
  // 2 to the power 40 is 1099511627776, which does not fit in 32 bits, so a narrowed counter would
  // show in the text.
  s.engine.install_progress.bytes_done = 1ULL << 40;
  s.engine.install_progress.bytes_total = 1ULL << 40;
  s.download.active = true;
  s.download.model_id = "m1";
  s.download.stage_label = "Downloading m1.gguf";
  s.download.bytes_done = 5;
  // The largest 64-bit value must appear digit for digit as 18446744073709551615. A detour through
  // a double would round it up to a number ending in 616.
  s.download.bytes_total = std::numeric_limits<std::uint64_t>::max();
  s.models.push_back({row("m1", "m1.gguf", 2022202240ULL, "x.gguf", 11520260960ULL), true, true});
  // This row has no auxiliary file: its filename and URL are expected as null, but its auxiliary
  // size as the number 0.
  s.models.push_back({row("m2", "m2.gguf", 7), false, false});
  s.custom_models.push_back({"a.gguf", 0});
  s.agent.running = true;
  s.agent.goal = "g";
  s.agent.workspace_dir = "/d/workspace";
  s.agent.status = "Running";
  s.agent.current_step = 2;
  s.agent.plan = {{"Write", "done"}, {"Check", "in_progress"}};
  s.agent.files = {"a.txt", "sub/b.txt"};
  // The last field takes four forms: 12.0 keeps its decimal point, while an absent value, NaN and
  // infinity all become null, since JSON has no notation for the last two.
  s.agent.logs = {{1, "write_file", "{}", "ok", true, 12.0},
                  {2, "calculate", "a", "b", false, std::nullopt},
                  {3, "x", "", "", true, nan},
                  {4, "y", "", "", true, std::numeric_limits<double>::infinity()}};
  s.agent.error = "e";
  s.models_dir = "/d/models";
  s.data_dir = "/d";
  // The second worker has no check result yet, so both of its optional fields must be written as
  // null rather than false or 0.
  s.workers.list = {{"a:1", true, 1766131814123}, {"[::1]:2", std::nullopt, std::nullopt}};
  s.workers.share = {true, "0.0.0.0", 50052, false, "rpc-server exited unexpectedly (exit code: 1)", true};

  // The expected text is joined from raw strings. The two UTF-8 bytes stand in an ordinary literal
  // because a raw string does not interpret \x escapes. The piece with the exit code uses the
  // delimiter x, since its text contains a closing parenthesis followed by a quote, which would
  // end a plain raw string early.
  const std::string expected =
      R"({"app_version":"3.0.1","total_ram_gb":16.0,"recommended_model_id":"m1",)"
      R"("config":{"context_length":8192,"threads":4,"gpu_layers":-1,"temperature":0.6,"top_p":0.9,)"
      R"("max_tokens":0,"enable_thinking":true,"system_prompt":"Say \"hi\" )" "\xc3\xa9" R"(/\n"},)"
      R"("engine":{"installed":true,"variant":"cpu","exe_path":"/d/engine/llama-server",)"
      R"("loaded_model_id":"local:a.gguf","loaded_model_label":"a.gguf","tidewell_active":false,)"
      R"("loading":false,"loading_message":null,"last_error":"boom","last_log_tail":"l1\nl2",)"
      R"("active_gpu_layers":0,"busy":true,"install_progress":{"active":false,"variant":"",)"
      R"("message":"Done","bytes_done":1099511627776,"bytes_total":1099511627776,"error":null}},)"
      R"("download":{"active":true,"model_id":"m1","stage_label":"Downloading m1.gguf","bytes_done":5,)"
      R"("bytes_total":18446744073709551615,"error":null},)"
      R"("models":[{"id":"m1","title":"T","quant":"Q","filename":"m1.gguf","download_url":"http://h/m1.gguf",)"
      R"("size_bytes":2022202240,"min_ram_gb":4,"target_note":"n","ppl":"1","gsm8k":"2","jbb_refusal":"3",)"
      R"("agent_pass":"4","is_flagship":true,"auxiliary_filename":"x.gguf","auxiliary_url":"http://h/x.gguf",)"
      R"("auxiliary_size_bytes":11520260960,"downloaded":true,"recommended":true},)"
      R"({"id":"m2","title":"T","quant":"Q","filename":"m2.gguf","download_url":"http://h/m2.gguf",)"
      R"("size_bytes":7,"min_ram_gb":4,"target_note":"n","ppl":"1","gsm8k":"2","jbb_refusal":"3",)"
      R"("agent_pass":"4","is_flagship":false,"auxiliary_filename":null,"auxiliary_url":null,)"
      R"("auxiliary_size_bytes":0,"downloaded":false,"recommended":false}],)"
      R"("custom_models":[{"filename":"a.gguf","size_bytes":0}],)"
      R"("agent":{"running":true,"goal":"g","workspace_dir":"/d/workspace","status":"Running",)"
      R"("current_step":2,"max_steps":12,"plan":[{"title":"Write","status":"done"},)"
      R"({"title":"Check","status":"in_progress"}],"files":["a.txt","sub/b.txt"],)"
      R"("logs":[{"step":1,"tool_name":"write_file","args_preview":"{}","result_preview":"ok","ok":true,"tps":12.0},)"
      R"({"step":2,"tool_name":"calculate","args_preview":"a","result_preview":"b","ok":false,"tps":null},)"
      R"({"step":3,"tool_name":"x","args_preview":"","result_preview":"","ok":true,"tps":null},)"
      R"({"step":4,"tool_name":"y","args_preview":"","result_preview":"","ok":true,"tps":null}],)"
      R"("summary":null,"error":"e"},"models_dir":"/d/models","data_dir":"/d",)"
      R"("workers":{"list":[{"address":"a:1","reachable":true,"checked_at":1766131814123},)"
      R"({"address":"[::1]:2","reachable":null,"checked_at":null}],)"
      R"("share":{"enabled":true,"host":"0.0.0.0","port":50052,"running":false,)"
      R"x("error":"rpc-server exited unexpectedly (exit code: 1)","available":true}},)x"
      R"("local_api":{"enabled":false,"error":null,"key":"","listening":false,"port":39281}})";
  EXPECT_EQ(state_snapshot_json(s), expected);
}

TEST(StateSnapshotJson, MemoryAndThirtyTwoBitFloatForms) {
  struct Case {
    double ram;
    // A float on purpose: 0.1f widened to a double prints as 0.10000000149011612, while the
    // document must show the short form 0.1.
    float temperature;
    const char* ram_text;
    const char* temperature_text;
  };
  const Case cases[] = {
      {std::numeric_limits<double>::quiet_NaN(), 0.0f, "null", "0.0"},
      {std::numeric_limits<double>::infinity(), 1.0f, "null", "1.0"},
      {23.5, 0.1f, "23.5", "0.1"},
      {0.0, std::numeric_limits<float>::quiet_NaN(), "0.0", "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ram_text);
    StateSnapshot s;
    s.total_ram_gb = c.ram;
    s.config.temperature = c.temperature;
    const std::string text = state_snapshot_json(s);
    // The key in front and the comma behind pin the whole number, so 23.5 cannot match the start
    // of a longer value such as 23.55.
    EXPECT_NE(text.find(std::string("\"total_ram_gb\":") + c.ram_text + ","), std::string::npos) << text;
    EXPECT_NE(text.find(std::string("\"temperature\":") + c.temperature_text + ","), std::string::npos) << text;
  }
}

// Sorting by bytes puts the dot before capitals and capitals before small letters, hence ".gguf",
// "A.gguf", "Mixed.GgUf", "a.gguf". The catalog comparison, in contrast, ignores letter case.
TEST(ScanCustomModels, KeepsValidGgufFilesOfNoCatalogRowSortedByBytes) {
  TempDir dir;
  const fs::path& d = dir.path();
  const std::vector<catalog::CatalogModel> catalog = {row("m1", "Main.gguf", 10, "Shared.GGUF", 10),
                                                      row("m2", "other.gguf", 10)};
  // Each of these files has exactly 1024 bytes, the smallest size listed; "short.gguf" below has
  // one byte less and must be left out.
  for (const char* name : {"b.gguf", "A.gguf", "B.gguf", "a.gguf.gguf", "a.gguf", ".gguf", "Mixed.GgUf"}) {
    write_file(d / name, 1024);
  }
  write_file(d / "big.gguf", 5000);
  // Has a valid head and enough bytes but no .gguf ending, so it is not listed under this name. It
  // serves as the target of "renamed.gguf" further down.
  write_file(d / "real-target", 2048);
  // Not listed:
  write_file(d / "short.gguf", 1023);
  // Ending and size are right here, so the wrong first four bytes alone must exclude it.
  write_file(d / "nomark.gguf", 4096, "GGUX");
  write_file(d / "x.gguf.part", 4096);
  write_file(d / "gguf", 4096);
  write_file(d / "main.GGUF", 4096);     // a catalog file in another letter case
  write_file(d / "shared.gguf", 4096);   // the shared auxiliary file, likewise
  write_file(d / "OTHER.gguf", 4096);
  write_file(d / "sub" / "deep.gguf", 4096);  // sub-folders are not looked into
  fs::create_directories(d / "folder.gguf");
  // A name that is not valid UTF-8, where the system allows one (Windows
  // reads these bytes in its code page, which makes text of them).
  const fs::path bad_name("bad-\xff.gguf");
  if (!platform::path_text_if_valid(bad_name)) write_file(d / bad_name, 4096);

  std::vector<CustomModel> expected = {
      {".gguf", 1024},        {"A.gguf", 1024},       {"B.gguf", 1024},      {"Mixed.GgUf", 1024},
      {"a.gguf", 1024},       {"a.gguf.gguf", 1024},  {"b.gguf", 1024},      {"big.gguf", 5000},
  };
  // A file system that folds letter case (Windows) kept the first of "b.gguf"
  // and "B.gguf" (and of "A.gguf" and "a.gguf") under its first name.
  if (fs::equivalent(d / "b.gguf", d / "B.gguf")) {
    std::erase_if(expected, [](const CustomModel& m) { return m.filename == "B.gguf" || m.filename == "a.gguf"; });
  }
  // Links are followed to a file (listed with its target's length), never to
  // a folder or nowhere; a system that makes no links leaves these out.
  std::error_code no_links;
  // The first link doubles as a probe: the error code records whether links can be made here.
  // Later links use the throwing form, because a failure after a successful probe is a real error.
  fs::create_symlink(d / "big.gguf", d / "link.gguf", no_links);
  if (!no_links) {
    fs::create_symlink(d / "real-target", d / "renamed.gguf");
    fs::create_symlink(d / "folder.gguf", d / "folder-link.gguf");
    fs::create_symlink(d / "nowhere", d / "dangling.gguf");
    // Both link names sort after "big.gguf" by bytes, so appending them keeps the expected list in
    // order.
    expected.push_back({"link.gguf", 5000});
    expected.push_back({"renamed.gguf", 2048});
  } else {
    std::printf("no links here: %s\n", no_links.message().c_str());
  }
  EXPECT_EQ(scan_custom_models(d, catalog), expected);
  // A missing folder must give an empty list instead of an exception.
  EXPECT_TRUE(scan_custom_models(d / "missing", catalog).empty());
  EXPECT_TRUE(scan_custom_models(d / "b.gguf", catalog).empty());  // a file, not a folder
}

// A file counts as complete from 99 percent of its catalog size: 1980 of 2000 bytes, 99,000 of
// 100,000. The cases sit exactly on each threshold and one byte below it.
TEST(BuildModelViews, AuxiliaryFileCountsOnlyWithACompleteMainFile) {
  // (Not "aux.gguf": AUX is a device name on Windows.)
  const auto rows = std::vector<catalog::CatalogModel>{row("m1", "main.gguf", 2000, "mmproj.gguf", 100'000)};
  // main threshold 1980; auxiliary threshold 99,000
  struct Case {
    const char* what;
    std::optional<std::uint64_t> main_size;
    std::optional<std::uint64_t> aux_size;
    bool downloaded;
  };
  const Case cases[] = {
      {"both complete", 1980, 99'000, true},
      {"auxiliary missing", 1980, std::nullopt, false},
      {"auxiliary one byte short", 1980, 98'999, false},
      {"main missing", std::nullopt, 99'000, false},
      {"main one byte short", 1979, 100'000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    // An unset size means that the file is not created at all, which is a different case from a
    // file that is too short.
    if (c.main_size) write_file(dir.path() / "main.gguf", *c.main_size);
    if (c.aux_size) write_file(dir.path() / "mmproj.gguf", *c.aux_size);
    auto views = build_model_views(dir.path(), rows, "");
    // Stops the test on a wrong count, because the lines below index the first element.
    ASSERT_EQ(views.size(), 1u);
    EXPECT_EQ(views[0].downloaded, c.downloaded);
    EXPECT_EQ(views[0].model, rows[0]);
  }
}

TEST(BuildModelViews, OnlyTheRowWithTheRecommendedIdIsMarked) {
  TempDir dir;
  const auto rows = catalog::catalog_models();
  struct Case {
    std::string id;
    int marked;  // index of the marked row, -1 for none
  };
  // The first two cases take ids from the catalog itself, so it must hold at least four rows. The
  // last two, an id that equals no row's id exactly and an empty one, must mark nothing.
  const Case cases[] = {{rows[3].id, 3}, {rows[0].id, 0}, {"QUILLON-V3-Q3_K_M", -1}, {"", -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto views = build_model_views(dir.path(), rows, c.id);
    ASSERT_EQ(views.size(), rows.size());
    for (std::size_t i = 0; i < views.size(); ++i) {
      // The index is cast to a signed type to compare with `marked`. No index equals -1, so in
      // those cases this requires every row to be unmarked.
      EXPECT_EQ(views[i].recommended, static_cast<int>(i) == c.marked) << i;
      EXPECT_FALSE(views[i].downloaded);  // nothing on disk
    }
  }
}

// Every path below the folder, for comparing the tree before and after.
std::vector<std::string> tree(const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) out.push_back(entry.path().string());
  // Directory iteration has no guaranteed order; without sorting, two listings of an unchanged
  // tree could differ.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(GetState, ListsTheWorkspaceAfreshAndWritesNothing) {
  TempDir dir;
  // The state is built before the workspace file exists, so its stored file list starts empty. A
  // file that shows up in the response must therefore come from a new look at the folder.
  auto state = state::build_app_state(dir.path() / "data", "token");
  write_file(dir.path() / "data" / "workspace" / "notes" / "by-hand.txt", 3, "abc");
  // Taken after the setup has written its file and before the handler runs, so a difference later
  // can come from the handler alone.
  const auto before = tree(dir.path());

  Response r = run_sync(get_state(state));
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.content_type, "application/json");
  auto doc = core::OrderedJson::parse(r.body);
  // The listed name is relative to the workspace and uses a forward slash.
  EXPECT_EQ(doc["agent"]["files"], core::OrderedJson::parse(R"(["notes/by-hand.txt"])"));
  EXPECT_EQ(doc["models_dir"], (dir.path() / "data" / "models").string());
  EXPECT_EQ(doc["data_dir"], (dir.path() / "data").string());
  EXPECT_EQ(doc["recommended_model_id"], state->recommended_model_id);

  // The stored record keeps its own list, and no file was written.
  auto stored = run_sync(state->agent->state->get());
  EXPECT_TRUE(stored.files.empty());
  EXPECT_EQ(tree(dir.path()), before);
}

}  // namespace
}  // namespace quillon::server
