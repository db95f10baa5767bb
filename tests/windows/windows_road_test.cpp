// The Windows program end to end: the real .exe in its headless modes, with
// the fake inference server as its engine and the fake file host as its
// release and model host, in a data folder whose path has letters outside
// ASCII (as a user profile may).

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include "e2e/served_program.h"
#include "fakes/fake_file_host.h"
#include "platform/child_process.h"
#include "platform/file_io.h"
#include "platform/socket_options.h"
#include "platform/system.h"
#include "support/install_archives.h"
#include "support/test_support.h"

namespace quillon::windows_e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::ServedProgram;
using testing::wait_until;
using Env = std::vector<std::pair<std::string, std::string>>;

// Outside ASCII, and outside every ANSI code page at once.
const std::string kProfileName = "Prof\u00efl-\u6d4b\u8bd5";
const std::string kModelName = "tiny-t\u00e9st.gguf";
const std::string kHistory = R"({"history":[{"role":"user","content":"Hi"}]})";

// Builds the behaviour text for the fake server: one chunk per piece, then an empty closing one.
// For {"Hel", "lo"} that makes three chunks, two with stop false and a last one with stop true.
std::string completion_script(const std::vector<std::string>& pieces) {
  json chunks = json::array();
  for (const auto& p : pieces) {
    // Each chunk is a server-sent event, ended by its blank line. The event's JSON is dumped to
    // text first and then stored as a string, so the outer dump escapes its quotes and newlines.
    chunks.push_back({{"text", "data: " + json{{"content", p}, {"stop", false}}.dump() + "\n\n"}});
  }
  chunks.push_back({{"text", "data: " + json{{"content", ""}, {"stop", true}}.dump() + "\n\n"}});
  return json{{"completion", {{"chunks", chunks}}}}.dump();
}

// The program run once with `args`, standard output and error to files;
// the exit status, or nullopt when it did not end within the deadline.
struct ProgramRun {
  // Also unset when an output file could not be created or the program could not be started; in
  // the second case err holds the reason.
  std::optional<platform::ExitStatus> status;
  std::string out;
  std::string err;
};

// Goes through files rather than pipes, so a talkative program cannot block on a full pipe while
// the test waits for its end.
ProgramRun run_program(const fs::path& root, std::vector<std::string> args) {
  ProgramRun run;
  auto out = platform::FileHandle::create_truncate(root / "run-stdout.txt");
  auto err = platform::FileHandle::create_truncate(root / "run-stderr.txt");
  if (!out.has_value() || !err.has_value()) return run;
  // This changes the test process's own environment, which the child inherits. It points the
  // program's data folder into root and stays set after the call.
  platform::set_env("LOCALAPPDATA", platform::path_to_text(root));
  platform::SpawnOptions options;
  options.program = QUILLON_DESKTOP_BIN;
  options.args = std::move(args);
  // The options hold plain pointers, so both handles must stay alive until the spawn is done.
  options.stdout_to = &out.value();
  options.stderr_to = &err.value();
  options.null_stdin = true;
  auto child = platform::ChildProcess::spawn(options);
  if (!child.has_value()) {
    run.err = child.error().message;
    return run;
  }
  // The result has two layers: an error if waiting failed, and inside it an empty optional if the
  // 60 seconds ran out. Both must hold a value before the double dereference.
  auto ended = child->wait_for(60s);
  if (ended.has_value() && ended->has_value()) run.status = **ended;
  // Read even after a timeout, so that a failing assertion can print what the program had written
  // by then.
  run.out = test_support::read_file(root / "run-stdout.txt");
  run.err = test_support::read_file(root / "run-stderr.txt");
  return run;
}

// Each test has a base_ folder with the non-ASCII profile folder root_ inside it. The program's
// data goes below root_, while base_ has room for files that a fake host serves.
class WindowsRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = testing::make_temp_dir("quillon-win-");
    root_ = base_ / platform::path_from_text(kProfileName);
    fs::create_directories(root_);
  }
  void TearDown() override {
    // Order matters: the servers are ended while program_ can still find them, then the program
    // object goes, then the folders. Windows does not delete a running executable, so removing
    // first would leave files behind. program_ is null in tests that use run_program alone.
    if (program_) program_->end_inference_servers();
    program_.reset();
    std::error_code ignored;
    fs::remove_all(base_, ignored);
  }

  // The program with no engine installed; `env` is set for it only.
  ServedProgram& start_bare(Env env = {}) {
    program_ = std::make_unique<ServedProgram>(root_, std::move(env));
    std::string why;
    // ASSERT_TRUE cannot be used here, because it returns without a value and this function must
    // return a reference. A failed start is therefore recorded and the test goes on.
    EXPECT_TRUE(program_->start(why)) << why;
    return *program_;
  }
  // The program with the fake server as its engine and a local model.
  ServedProgram& start(const std::string& behaviour) {
    // The program is started before the fake engine and the model are put in place, so the tests
    // using this also rely on it noticing files that appear while it runs.
    ServedProgram& program = start_bare();
    program.install_fake(behaviour);
    write_local_model(program);
    return program;
  }
  void write_local_model(ServedProgram& program) {
    // The file has a size but no real model content, which is enough because the engine behind it
    // is a fake.
    testing::write_sparse(program.models_dir() / platform::path_from_text(kModelName), 2048);
  }

  fs::path base_;
  fs::path root_;
  std::unique_ptr<ServedProgram> program_;
};

TEST_F(WindowsRoad, SelfCheckReportsTheDataFolderUnderLocalAppData) {
  const ProgramRun run = run_program(root_, {"--self-check"});
  ASSERT_TRUE(run.status.has_value()) << run.err;
  EXPECT_EQ(run.status->code, 0) << run.err;
  // With exceptions turned off, output that is not JSON gives a discarded value. The next
  // assertion then fails and prints the raw text.
  const json report = json::parse(run.out, nullptr, false);
  ASSERT_TRUE(report.is_object()) << run.out;
  EXPECT_EQ(report["ok"], true);
  // Compared as UTF-8 text, so a profile name squeezed through an ANSI code page on the way would
  // show up here as a mismatch.
  EXPECT_EQ(report["data_dir"], platform::path_to_text(root_ / "QuillonDesktop"));
  EXPECT_EQ(report["engine_installed"], false);
}

TEST_F(WindowsRoad, ServeOnlyAnswersThePageAndTheState) {
  ServedProgram& program = start("{}");
  const auto state = program.state();
  EXPECT_EQ(state["data_dir"], platform::path_to_text(program.data_dir())) << state.dump();
  EXPECT_TRUE(fs::is_directory(program.models_dir()));
}

TEST_F(WindowsRoad, ALocalModelWithANonAsciiNameLoadsAndChats) {
  ServedProgram& program = start(completion_script({"Hel", "lo"}));
  auto load = program.post("/api/models/load-local", json{{"filename", kModelName}}.dump());
  ASSERT_TRUE(load.has_value());
  ASSERT_EQ(load->status, 200) << load->body;
  // The engine got the model's path as the file system has it.
  const auto starts = test_support::read_file(program.engine_dir() / "fake_starts.jsonl");
  // Looks for the UTF-8 bytes of the name in what the fake server recorded of its start. A name
  // damaged on its way through the command line would not match.
  EXPECT_NE(starts.find(kModelName), std::string::npos) << starts;

  auto chat = program.send(program.post_request("/api/chat/stream", kHistory), 30s);
  ASSERT_TRUE(chat.has_value());
  EXPECT_EQ(chat->status, 200);
  // The pieces are looked for one at a time, since each may arrive in an event of its own and
  // "Hello" need not appear in one run.
  EXPECT_NE(chat->body.find("Hel"), std::string::npos) << chat->body;
  EXPECT_NE(chat->body.find("lo"), std::string::npos) << chat->body;
}

// The release's Windows zip, checked against the digest the release host
// publishes, unpacked into the engine folder; its server then runs a model.
TEST_F(WindowsRoad, AnEngineInstalledFromTheWindowsZipRunsAModel) {
  // The publisher keeps a reference to this host, so the host is declared first and destroyed
  // last.
  fakes::FakeFileHost host;
  test_support::ReleasePublisher release(host);
  // The zip carries the real fake-server executable under the engine's name, so it can be run
  // after unpacking; the dll is just three bytes to be unpacked beside it. finish() hands the
  // bytes over before the temporary writer is destroyed at the end of the statement.
  const std::string archive = test_support::ArchiveWriter(test_support::ArchiveFormat::kZip)
                                  .file("llama-server.exe", test_support::read_file(QUILLON_FAKE_LLAMA_SERVER))
                                  .file("ggml.dll", "lib")
                                  .finish();
  // Publishing also puts the archive's SHA-256 into the release record under the last part of this
  // path, so the asset name and the download name agree.
  release.publish("/ggml-org/llama.cpp/releases/download/b13171/llama-b13171-bin-win-cpu-x64.zip", archive);
  ServedProgram& program =
      start_bare({{"QUILLON_RELEASE_HOST", host.url("")}, {"QUILLON_RELEASE_API", host.url("")}});

  auto r = program.post("/api/engine/install", R"({"variant":"cpu"})");
  ASSERT_TRUE(r.has_value());
  // 202 means that the install was accepted, not finished; the outcome has to be polled from the
  // state.
  EXPECT_EQ(r->status, 202) << r->body;
  json engine;
  ASSERT_TRUE(wait_until(
      [&] {
        // Keeps the last snapshot outside the lambda, so the checks below look at the same state
        // that ended the wait. After a timeout it is what gets printed.
        engine = program.state()["engine"];
        return engine.is_object() && engine["install_progress"]["active"] == false;
      },
      60s))
      << engine.dump();
  EXPECT_EQ(engine["install_progress"]["message"], "Installed llama.cpp b13171 (cpu)") << engine.dump();
  EXPECT_EQ(engine["install_progress"]["error"], nullptr);
  EXPECT_EQ(engine["installed"], true);
  EXPECT_EQ(host.request_count(), 2u);  // the archive and the release's record
  EXPECT_TRUE(fs::is_regular_file(program.engine_dir() / "llama-server.exe"));
  EXPECT_TRUE(fs::is_regular_file(program.engine_dir() / "ggml.dll"));
  // The partial download must not outlive a successful install.
  EXPECT_FALSE(fs::exists(program.data_dir() / "llama-engine.zip.part"));

  write_local_model(program);
  auto load = program.post("/api/models/load-local", json{{"filename", kModelName}}.dump());
  ASSERT_TRUE(load.has_value());
  EXPECT_EQ(load->status, 200) << load->body;
  // The id of a local model is its file name behind "local:".
  EXPECT_EQ(program.state()["engine"]["loaded_model_id"], "local:" + kModelName);
}

// A catalog model whose partial file already holds more than 2 GiB: the
// download asks for the rest only and writes it at the right place.
TEST_F(WindowsRoad, ADownloadResumesPastTwoGibibytes) {
  constexpr std::uint64_t kSize = 2246898560ULL;  // the IQ4_XS compact model
  // Read as a signed 32-bit number, this offset would be -2094967296, so a narrow seek or size
  // anywhere in the resume would fail. It leaves 46,898,560 bytes to fetch.
  constexpr std::uint64_t kKept = 2200000000ULL;  // past 2^31
  const std::string file = "Qwen3.5-4B-Quillon-v3-IQ4_XS.gguf";
  const std::string path = "/Corvane/Qwen3.5-4B-Quillon-v3-GGUF/resolve/main/" + file;
  // The folders under "host" mirror the URL path. The leading slash is cut off because joining a
  // rooted path would drop the folders of base_.
  const fs::path served = base_ / "host" / platform::path_from_text(path.substr(1));
  testing::write_sparse(served, kSize);
  const std::string marker = "bytes after the kept part";
  const auto write_at = [](const fs::path& at, std::uint64_t offset, const std::string& bytes) {
    // "r+b" changes bytes in place; "wb" would cut the large sparse file down to nothing first.
    std::FILE* f = platform::open_file(at, "r+b");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(platform::seek_file(f, static_cast<std::int64_t>(offset), SEEK_SET), 0);
    EXPECT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    std::fclose(f);
  };
  // Returns a string, so it cannot use ASSERT. A failed open, a failed seek or a short read gives
  // a shorter string instead, which then fails the caller's comparison.
  const auto read_at = [](const fs::path& at, std::uint64_t offset, std::size_t size) {
    std::string bytes(size, '\0');
    std::FILE* f = platform::open_file(at, "rb");
    if (f == nullptr) return std::string();
    if (platform::seek_file(f, static_cast<std::int64_t>(offset), SEEK_SET) != 0) bytes.clear();
    bytes.resize(std::fread(bytes.data(), 1, bytes.size(), f));
    std::fclose(f);
    return bytes;
  };
  // Both marks lie in the part still to be fetched: one 12,345 bytes after the resume point, the
  // other at the very end. Data written at a shifted offset would move them.
  write_at(served, kKept + 12345, marker);
  write_at(served, kSize - 4, "END!");
  fakes::FakeFileHost host;
  host.serve_folder(base_ / "host");

  ServedProgram& program = start_bare({{"QUILLON_MODEL_HOST", host.url("")}});
  const fs::path destination = program.models_dir() / platform::path_from_text(file);
  fs::path part = destination;
  // += extends the file name itself, giving "....gguf.part"; the / operator would add another path
  // component.
  part += ".part";
  // The kept part is as blank as the same stretch of the served file, so the finished file is
  // consistent from start to end.
  testing::write_sparse(part, kKept);

  auto r = program.post("/api/models/download", json{{"model_id", "quillon-v3-iq4_xs"}}.dump());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 202) << r->body;
  json download;
  ASSERT_TRUE(wait_until(
      [&] {
        download = program.state()["download"];
        return download.is_object() && download["active"] == false;
      },
      120s))
      << download.dump();
  EXPECT_EQ(download["error"], nullptr) << download.dump();
  ASSERT_TRUE(fs::is_regular_file(destination)) << download.dump();
  EXPECT_EQ(fs::file_size(destination), kSize);
  EXPECT_FALSE(fs::exists(part));
  const auto asked = host.requests_for(path);
  // A single request shows that the program did not first ask for the whole file or start over.
  ASSERT_EQ(asked.size(), 1u);
  // rfind with position 0 tests for a prefix: the header must begin with "bytes=2200000000-", and
  // whether an end follows the dash is left open.
  EXPECT_EQ(asked[0].header("range").value_or("").rfind("bytes=" + std::to_string(kKept) + "-", 0), 0u)
      << asked[0].header("range").value_or("no range");
  EXPECT_EQ(read_at(destination, kKept + 12345, marker.size()), marker);
  EXPECT_EQ(read_at(destination, kSize - 4, 4), "END!");
}

// Saved conversations in the data folder: stored, listed, renamed and deleted
// through the API; a file changed behind the program's back (same size, a
// later time) is read again for the list.
TEST_F(WindowsRoad, SavedConversationsAreKeptAndListedFromTheirFiles) {
  ServedProgram& program = start_bare();
  const std::string id_a = "01JFA0000000000000000000AA";
  const std::string id_b = "01JFB0000000000000000000BB";
  // The flag passed to api_headers says whether there is a body. A request that got no answer
  // becomes an empty response, so the callers' checks fail without touching a missing value.
  const auto call = [&](const std::string& method, const std::string& path, const std::string& body = {}) {
    auto r = program.send(testing::build_request(method, path, program.api_headers(!body.empty()), body));
    return r.value_or(testing::RawResponse{});
  };
  // Keeps the order in which the API lists the chats, because the tests compare order as well as
  // titles. An answer that is not a JSON object gives an empty list.
  const auto titles = [&] {
    std::vector<std::string> out;
    const json listed = json::parse(call("GET", "/api/chats").body, nullptr, false);
    if (!listed.is_object()) return out;
    for (const auto& c : listed["chats"]) out.push_back(c["title"].get<std::string>());
    return out;
  };
  const json hello = json::array({{{"role", "user"}, {"content", "Hi"}, {"thought", ""}, {"tps", nullptr}}});
  ASSERT_EQ(call("PUT", "/api/chats/" + id_a, json{{"title", "Alpha"}, {"messages", hello}}.dump()).status, 200);
  std::this_thread::sleep_for(5ms);  // a later millisecond for "updated"
  const std::string title_b = "R\u00e9sum\u00e9 \u6d4b\u8bd5";
  ASSERT_EQ(call("PUT", "/api/chats/" + id_b, json{{"title", title_b}, {"messages", hello}}.dump()).status, 200);
  // The later save comes first: the list runs from newest to oldest.
  EXPECT_EQ(titles(), (std::vector<std::string>{title_b, "Alpha"}));

  const fs::path file_a = program.data_dir() / "chats" / (id_a + ".json");
  std::string text = test_support::read_file(file_a);
  ASSERT_NE(text.find("\"Alpha\""), std::string::npos) << text;
  // With its quotes "Alpha" is 7 characters, and so is "Gamma". The file keeps its size, and its
  // time is what can reveal the change.
  text.replace(text.find("\"Alpha\""), 7, "\"Gamma\"");
  // Puts a clear gap between the program's own write and this one, so that the two file times
  // differ.
  std::this_thread::sleep_for(50ms);
  testing::write_file(file_a, text);
  // The new title shows up but the order stays, although this file is now the later one on disk.
  // The order therefore does not follow file times.
  EXPECT_EQ(titles(), (std::vector<std::string>{title_b, "Gamma"}));

  EXPECT_EQ(call("POST", "/api/chats/" + id_b + "/rename", R"({"title":"Renamed"})").status, 200);
  EXPECT_EQ(call("DELETE", "/api/chats/" + id_a).status, 200);
  EXPECT_FALSE(fs::exists(file_a));
  // One list checks both calls: the rename changed the remaining chat and the deleted one is gone.
  EXPECT_EQ(titles(), (std::vector<std::string>{"Renamed"}));
}

// Links go to explorer, started from the Windows folder; the start is what
// is checked (under Wine its explorer may linger). The link leads nowhere
// but loopback.
TEST_F(WindowsRoad, AWebLinkIsHandedToExplorer) {
  ServedProgram& program = start_bare();
  auto r = program.post("/api/open-url", R"({"url":"http://127.0.0.1:9/quillon-test"})");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(r->body, R"({"ok":true})");
  // A file: address must be turned down, because explorer would open whatever local file it names.
  r = program.post("/api/open-url", R"({"url":"file:///C:/Windows/win.ini"})");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 400) << r->body;
}

TEST_F(WindowsRoad, DeviceNamesAreRefusedAsLocalModels) {
  ServedProgram& program = start("{}");
  // Windows reserves these names in upper or lower case, with or without an extension, and drops
  // spaces at the end of a name, so "aux .gguf" counts as well. Opening one would reach a device
  // instead of a file in the models folder.
  for (const char* name : {"NUL.gguf", "con", "COM1.gguf", "lpt9.GGUF", "aux .gguf"}) {
    SCOPED_TRACE(name);
    auto r = program.post("/api/models/load-local", json{{"filename", name}}.dump());
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 400);
    // The message ties the 400 to the name check, so a refusal for some other reason does not
    // pass.
    EXPECT_NE(r->body.find("Invalid GGUF filename"), std::string::npos) << r->body;
  }
}

TEST_F(WindowsRoad, TheProgramEndedTheHardWayTakesItsServerAlong) {
  ServedProgram& program = start(R"({"children":1})");
  auto load = program.post("/api/models/load-local", json{{"filename", kModelName}}.dump());
  ASSERT_TRUE(load.has_value());
  ASSERT_EQ(load->status, 200) << load->body;
  const auto pids = program.fake_pids();
  ASSERT_EQ(pids.size(), 1u);
  // Without this check, a server that had already died by itself would make the later wait succeed
  // for the wrong reason.
  ASSERT_TRUE(testing::process_alive(pids[0]));
  // TerminateProcess: no code of the program runs; the job object ends the tree.
  program.kill_now();
  // The system ends the tree on its own time after the program is gone, so the test polls instead
  // of checking once.
  EXPECT_TRUE(wait_until([&] { return !testing::process_alive(pids[0]); }, 10s))
      << "the inference server outlived the program";
  std::istringstream children(test_support::read_file(program.engine_dir() / "fake_children.txt"));
  // The file holds pids separated by white space; the loop ends when no further number can be
  // read.
  for (long child; children >> child;) {
    EXPECT_TRUE(wait_until([&] { return !testing::process_alive(child); }, 10s)) << "a child of the server lives on";
  }
}

TEST_F(WindowsRoad, APortInUseIsTheBindFailure) {
  // Held exclusively, as the program itself holds its port.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor holder(io);
  // Port 0 lets the system pick a free port, which is read back from local_endpoint() after the
  // bind. A fixed number might be taken already.
  const boost::asio::ip::tcp::endpoint any(boost::asio::ip::make_address_v4("127.0.0.1"), 0);
  holder.open(any.protocol());
  // Must come between open and bind, since how an address is shared is settled when the socket is
  // bound. A non-zero result would be an error.
  ASSERT_FALSE(platform::prepare_listening_socket(static_cast<std::uintptr_t>(holder.native_handle())));
  holder.bind(any);
  holder.listen();
  const auto port = holder.local_endpoint().port();

  // holder stays open until the test returns, so the port is occupied for the program's whole run.
  const ProgramRun run = run_program(root_, {"--serve-only", "--port", std::to_string(port)});
  ASSERT_TRUE(run.status.has_value()) << run.err;
  EXPECT_EQ(run.status->code, 101);
  EXPECT_NE(run.err.find("Failed binding loopback HTTP port"), std::string::npos) << run.err;
  // The missing first letter lets one search catch both "Access" and "access".
  EXPECT_EQ(run.err.find("ccess"), std::string::npos) << "reported as access denied: " << run.err;
}

}  // namespace
}  // namespace quillon::windows_e2e
