// The saved conversations and the link opener over real sockets, against
// the real program: what is stored, listed and refused, and what a restart,
// a damaged file and two overlapping saves leave behind.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/served_program.h"

namespace quillon {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using testing::ServedProgram;

// Each test runs the real program on a fresh temporary folder and talks to it through HTTP
// requests, then compares the replies with the files under the chats folder. The fixture's start()
// launches the program, and calling it again restarts it on the same folder, which is how
// persistence is checked. call() sends one request with the API headers, and put(), list() and
// listed_ids() build on it. Ids are chosen by the client and the first PUT of an id creates the
// conversation, so the tests save under the fixed ids below.
constexpr const char* kIdA = "01JFA0000000000000000000AA";
constexpr const char* kIdB = "01JFB0000000000000000000BB";
constexpr const char* kIdC = "01JFC0000000000000000000CC";

// The key order matters: ordered_json compares objects as sequences, so a message built here
// equals one read back only if the server writes role, content, thought, tps in this order. The
// defaults, "" and null, are what the server returns for a message saved without thought or speed.
json message(const std::string& role, const std::string& content, const std::string& thought = "",
             json tps = nullptr) {
  return json{{"role", role}, {"content", content}, {"thought", thought}, {"tps", tps}};
}

// An empty vector becomes "messages":[], which is still a well-formed conversation, not a missing
// field.
json conversation(const std::string& title, std::vector<json> messages) {
  return json{{"title", title}, {"messages", messages}};
}

class SavedChats : public ::testing::Test {
 protected:
  void SetUp() override { root_ = testing::make_temp_dir("quillon-chats-"); }
  void TearDown() override {
    // The program goes first, so that it is not using the folder while the folder is removed. The
    // error code overload keeps a failed removal from throwing out of the teardown.
    program_.reset();
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  // The running program, if there is one, is released before its successor is built, so two never
  // share root_. Saved files stay in root_ between calls. The env pairs go to the new program
  // only; a later start() without them does not repeat them.
  void start(std::vector<std::pair<std::string, std::string>> env = {}) {
    program_.reset();
    program_ = std::make_unique<ServedProgram>(root_, std::move(env));
    std::string why;
    ASSERT_TRUE(program_->start(why)) << why;
  }
  ServedProgram& program() { return *program_; }
  fs::path chats() const { return root_ / "QuillonDesktop" / "chats"; }

  // A request that gets no reply is recorded as a failure and returned as a default response with
  // status 0. Callers can therefore read status and body without a check, and their own
  // expectations fail too instead of dereferencing an empty optional.
  testing::RawResponse call(const std::string& method, const std::string& path, const std::string& body = {}) {
    auto r = program().send(testing::build_request(method, path, program().api_headers(!body.empty()), body));
    EXPECT_TRUE(r.has_value()) << method << " " << path;
    return r.value_or(testing::RawResponse{});
  }
  testing::RawResponse put(const std::string& id, const json& body) { return call("PUT", "/api/chats/" + id, body.dump()); }
  // The query is appended as it stands, so it must bring its own "?" and be escaped already. Text
  // that is not JSON gives a discarded value here, not an exception.
  json list(const std::string& query = "") {
    auto r = call("GET", "/api/chats" + query);
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body, nullptr, false);
  }
  // Keeps the order of the reply, so comparing the result with a vector checks the sorting as well
  // as the membership.
  std::vector<std::string> listed_ids(const std::string& query = "") {
    std::vector<std::string> out;
    const json listed = list(query);
    for (const auto& c : listed["chats"]) out.push_back(c["id"].get<std::string>());
    return out;
  }

  fs::path root_;
  std::unique_ptr<ServedProgram> program_;
};

TEST_F(SavedChats, CreateListReadRenameDeleteAndARestartKeepsThem) {
  start();
  EXPECT_EQ(list().dump(), R"({"chats":[]})");
  EXPECT_FALSE(fs::exists(chats()));  // nothing is written before the first save

  auto first = put(kIdA, conversation("First", {message("user", "Hi"), message("assistant", "**Hello**", "greet", 12.5)}));
  ASSERT_EQ(first.status, 200) << first.body;
  const json saved = json::parse(first.body);
  EXPECT_EQ(saved["ok"], true);
  EXPECT_EQ(saved["chat"]["id"], kIdA);
  EXPECT_EQ(saved["chat"]["message_count"], 2);
  // Saved after kIdA, which is what puts kIdB at the top of the list below.
  ASSERT_EQ(put(kIdB, conversation("Second", {message("user", "Again")})).status, 200);

  // Newest first, in the documented shape.
  json listed = list();
  ASSERT_EQ(listed["chats"].size(), 2u);
  EXPECT_EQ(listed["chats"][0]["id"], kIdB);
  EXPECT_EQ(listed["chats"][1]["id"], kIdA);
  std::vector<std::string> keys;
  // ordered_json keeps the keys as they came over the wire, so this pins their order too, and an
  // extra key such as the messages would fail it.
  for (const auto& item : listed["chats"][0].items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "title", "updated", "message_count"}));

  // The whole conversation; a message without thought or speed reads as "" and null.
  auto got = call("GET", std::string("/api/chats/") + kIdA);
  ASSERT_EQ(got.status, 200);
  json a = json::parse(got.body);
  EXPECT_EQ(a["id"], kIdA);
  EXPECT_EQ(a["title"], "First");
  // The first save gives both times the same value; only later saves move "updated" away from
  // "created".
  EXPECT_EQ(a["created"], a["updated"]);
  EXPECT_TRUE(std::regex_match(a["created"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")));
  EXPECT_EQ(a["messages"], json::array({message("user", "Hi"), message("assistant", "**Hello**", "greet", 12.5)}));

  // Saving again moves it to the top and keeps its creation time.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));  // a later millisecond for "updated"
  ASSERT_EQ(put(kIdA, conversation("First", {message("user", "Hi"), message("assistant", "Hello"),
                                             message("user", "More")})).status, 200);
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{kIdA, kIdB}));
  json again = json::parse(call("GET", std::string("/api/chats/") + kIdA).body);
  EXPECT_EQ(again["created"], a["created"]);
  // Comparing the strings compares the times, because the format checked above has a fixed width
  // and runs from year down to millisecond, always in UTC.
  EXPECT_GT(again["updated"].get<std::string>(), a["updated"].get<std::string>());

  // Rename: trimmed, the order unchanged; an empty title is refused.
  auto renamed = call("POST", std::string("/api/chats/") + kIdB + "/rename", R"({"title":"  Renamed  "})");
  EXPECT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_EQ(json::parse(renamed.body)["chat"]["title"], "Renamed");
  // kIdB stays second although it was changed last: a rename must not count as a save for the
  // order.
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{kIdA, kIdB}));
  // In the raw string \t is a JSON escape, so the server sees a blank and a tab, which trimming
  // reduces to nothing.
  auto blank = call("POST", std::string("/api/chats/") + kIdB + "/rename", R"({"title":" \t"})");
  EXPECT_EQ(blank.status, 400);
  EXPECT_EQ(blank.body, R"({"error":"Conversation title cannot be empty","ok":false})");

  // A restart reads them back.
  start();
  // Both the order and the new title must come from the files, since the process that handled the
  // saves is gone.
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{kIdA, kIdB}));
  EXPECT_EQ(list()["chats"][1]["title"], "Renamed");

  auto removed = call("DELETE", std::string("/api/chats/") + kIdA);
  EXPECT_EQ(removed.status, 200);
  EXPECT_EQ(removed.body, R"({"ok":true})");
  EXPECT_FALSE(fs::exists(chats() / (std::string(kIdA) + ".json")));
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{kIdB}));
  // No temporary file is left behind.
  for (const auto& entry : fs::directory_iterator(chats())) EXPECT_EQ(entry.path().extension(), ".json");
}

TEST_F(SavedChats, UnknownAndBadIdsAreRefusedBeforeAnyFileIsTouched) {
  start();
  const std::string body = conversation("t", {}).dump();
  struct Case {
    const char* id;
    int status;
  };
  // Two cases get past simpler checks. The escaped slashes keep the traversal inside one path
  // segment, so it must reach the id check and not end as an unknown route. The last id has 25
  // characters plus an escaped zero byte, 26 once decoded, so its length alone would not refuse
  // it.
  const Case cases[] = {
      {"01JFA0000000000000000000A", 400},    // 25 characters
      {"01JFA0000000000000000000AAA", 400},  // 27
      {"01jfa0000000000000000000aa", 400},   // lower case
      {"01JFI0000000000000000000AA", 400},   // I is not in the alphabet
      {"01JFU0000000000000000000AA", 400},   // nor U
      {"..%2F..%2F..%2Fconfig.json", 400},
      {"01JFA0000000000000000000A%00", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const std::string path = std::string("/api/chats/") + c.id;
    // The four calls all run while the list is built, before the first reply is checked. The PUT
    // carries a valid body and the rename a valid title, so the id is the sole reason for a
    // refusal.
    for (auto r : {call("GET", path), call("PUT", path, body), call("DELETE", path),
                   call("POST", path + "/rename", R"({"title":"x"})")}) {
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(r.body, R"({"error":"Invalid conversation id","ok":false})");
    }
  }
  // The refused PUTs would have created the folder had they got as far as saving.
  EXPECT_FALSE(fs::exists(chats()));
  // A valid id that names nothing.
  for (auto r : {call("GET", std::string("/api/chats/") + kIdC), call("DELETE", std::string("/api/chats/") + kIdC),
                 call("POST", std::string("/api/chats/") + kIdC + "/rename", R"({"title":"x"})")}) {
    // PUT is absent from this group because saving to an unused valid id creates the conversation.
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, R"({"error":"Unknown conversation","ok":false})");
  }
  // No id at all, or a path below one, has no route; a token is needed.
  EXPECT_EQ(call("GET", "/api/chats/").status, 404);
  EXPECT_EQ(call("GET", std::string("/api/chats/") + kIdC + "/x").status, 404);
  // Only the Host line is sent, so the missing token is what earns the 401.
  auto unguarded = program().send(testing::build_request("GET", "/api/chats", {testing::host_line(program().port())}));
  ASSERT_TRUE(unguarded.has_value());
  EXPECT_EQ(unguarded->status, 401);
  // The body rules of every record: 415 without the JSON type, 422 for a message without content.
  auto plain = program().send(testing::build_request("PUT", std::string("/api/chats/") + kIdC,
                                                     {testing::host_line(program().port()),
                                                      "X-Quillon-Token: " + program().token()},
                                                     body));
  // The token is present and the body is valid; just the content type is left out.
  EXPECT_EQ(plain->status, 415);
  auto missing = put(kIdC, json{{"title", "t"}, {"messages", json::array({json{{"role", "user"}}})}});
  EXPECT_EQ(missing.status, 422);
  // The error has to name the position of the faulty message, here index 0.
  EXPECT_NE(missing.body.find("messages[0]"), std::string::npos) << missing.body;
  EXPECT_FALSE(fs::exists(chats()));
}

TEST_F(SavedChats, ASaveOverFourMebibytesIsRefusedWithItsReasonAndTheOldFileStays) {
  start();
  ASSERT_EQ(put(kIdA, conversation("Small", {message("user", "short")})).status, 200);
  const std::string before = testing::read_file(chats() / (std::string(kIdA) + ".json"));

  // Just under the limit saves; just over it is refused with the store's text.
  const std::string under(4 * 1024 * 1024 - 4096, 'u');
  EXPECT_EQ(put(kIdB, conversation("Under", {message("assistant", under)})).status, 200);
  // 4,194,305 characters, one over 4 MiB before anything is added around them.
  const std::string over(4 * 1024 * 1024 + 1, 'o');
  // Aimed at kIdA, which already has a file, so the comparison below shows that a refused save
  // does not truncate or replace it.
  auto refused = put(kIdA, conversation("Over", {message("assistant", over)}));
  EXPECT_EQ(refused.status, 413);
  EXPECT_NE(refused.body.find("Conversation too large to save"), std::string::npos) << refused.body.substr(0, 200);
  EXPECT_EQ(testing::read_file(chats() / (std::string(kIdA) + ".json")), before);
  // A body beyond what a save may send is cut by the framework, still 413.
  const std::string huge(9 * 1024 * 1024, 'h');
  EXPECT_EQ(put(kIdA, conversation("Huge", {message("assistant", huge)})).status, 413);
  EXPECT_EQ(testing::read_file(chats() / (std::string(kIdA) + ".json")), before);
}

TEST_F(SavedChats, OverlappingSavesOfOneConversationLeaveOneOfThemWhole) {
  start();
  // The two versions differ in title, text and number of messages (one against two), so a file
  // mixed from both can be told from either.
  const json one = conversation("One", {message("user", std::string(1 << 20, '1'))});
  const json two = conversation("Two", {message("user", std::string(1 << 20, '2')), message("assistant", "x")});
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    // Each thread writes its own variable and both are read after the joins, so no lock is needed.
    int status_one = 0;
    int status_two = 0;
    std::thread a([&] { status_one = put(kIdA, one).status; });
    std::thread b([&] { status_two = put(kIdA, two).status; });
    a.join();
    b.join();
    // Neither save may be turned away because of the other; which one ends up in the file is left
    // open.
    EXPECT_EQ(status_one, 200);
    EXPECT_EQ(status_two, 200);
    const json file = json::parse(testing::read_file(chats() / (std::string(kIdA) + ".json")), nullptr, false);
    ASSERT_FALSE(file.is_discarded());
    EXPECT_TRUE(file["messages"] == one["messages"] || file["messages"] == two["messages"]);
    // The message count says which save won, and the title must come from the same one.
    EXPECT_EQ(file["title"], file["messages"].size() == 1 ? "One" : "Two");
  }
}

TEST_F(SavedChats, FilesThatAreNoConversationAreSkippedAndNeverTouched) {
  start();
  ASSERT_EQ(put(kIdA, conversation("Good", {message("user", "fine")})).status, 200);
  // These are the bytes of kIdA's file, used below as content that is valid in itself but sits
  // under the wrong name.
  const std::string valid_b = testing::read_file(chats() / (std::string(kIdA) + ".json"));
  // Damaged, too large, another id inside, or named unlike an id.
  std::vector<std::pair<std::string, std::string>> odd = {
      {std::string(kIdB) + ".json", "{\"id\":\"" + std::string(kIdB) + "\",\"title\":"},
      {std::string(kIdC) + ".json", valid_b},  // holds kIdA's id
      {"01JFD0000000000000000000DD.json",
       "{\"id\":\"01JFD0000000000000000000DD\",\"title\":\"big\",\"created\":\"\",\"updated\":\"\",\"messages\":[]}" +
           std::string(4 * 1024 * 1024, ' ')},
      {"01JFE0000000000000000000EE.json", "\xff\xfe not text"},
      {"notes.json", valid_b},
      {std::string(kIdA) + ".json.tmp", valid_b},
  };
  // Written while the program runs, so the listing that follows has to cope with files it did not
  // put there, without a restart.
  for (const auto& [name, bytes] : odd) testing::write_file(chats() / name, bytes);

  EXPECT_EQ(listed_ids(), (std::vector<std::string>{kIdA}));
  // A damaged conversation cannot be read, renamed, deleted or saved over.
  EXPECT_EQ(call("GET", std::string("/api/chats/") + kIdB).status, 404);
  EXPECT_EQ(call("DELETE", std::string("/api/chats/") + kIdB).status, 404);
  EXPECT_EQ(call("POST", std::string("/api/chats/") + kIdB + "/rename", R"({"title":"x"})").status, 404);
  auto over = put(kIdB, conversation("Replace", {}));
  // 409 and not 404: a save may create a missing conversation, but here a file it cannot read
  // holds the name, and overwriting it would lose whatever it contains.
  EXPECT_EQ(over.status, 409);
  EXPECT_NE(over.body.find("left as it is"), std::string::npos) << over.body;
  // Checked after the list, read, delete, rename and save attempts, so none of them may repair,
  // remove or rewrite an odd file.
  for (const auto& [name, bytes] : odd) {
    SCOPED_TRACE(name);
    EXPECT_EQ(testing::read_file(chats() / name), bytes);
  }
}

TEST_F(SavedChats, TheFilterMatchesTitlesAndMessageTextIgnoringCase) {
  start();
  ASSERT_EQ(put(kIdA, conversation("Rust lifetimes", {message("user", "explain borrows")})).status, 200);
  ASSERT_EQ(put(kIdB, conversation("Cooking", {message("user", "a risotto"), message("assistant", "Use ARBORIO rice")})).status, 200);
  ASSERT_EQ(put(kIdC, conversation("Other", {message("user", "nothing", "arborio in a thought only")})).status, 200);
  struct Case {
    const char* query;
    std::vector<std::string> ids;
  };
  // Saved in the order A, B, C, hence the empty filter gives C, B, A. "Arborio" finds kIdB through
  // "ARBORIO" in its second message, while kIdC has the word in a thought and must stay out.
  const Case cases[] = {
      {"?q=rust", {kIdA}},
      {"?q=Arborio", {kIdB}},           // message text, any case; thoughts do not count
      {"?q=a+risotto", {kIdB}},         // "+" is a blank
      {"?q=%52%55%53%54", {kIdA}},      // percent escapes
      {"?q=", {kIdC, kIdB, kIdA}},      // empty: everything
      {"?q=zzz", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(listed_ids(c.query), c.ids);
  }
}

TEST_F(SavedChats, OpenUrlHandsOnlyWebLinksToTheDesktop) {
  const fs::path bin = root_ / "bin";
  const fs::path record = root_ / "xdg-open.txt";
  fs::create_directories(bin);
  testing::write_file(bin / "xdg-open", "#!/bin/sh\necho \"$1\" >> '" + record.string() + "'\n");
  // Without the execute permission the script could not be started by name.
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  start({{"PATH", bin.string()}});
  // Besides other schemes, the list holds web links with no host, with a blank or line break
  // inside, and with leading blanks, which are refused and not trimmed.
  const char* refused[] = {"javascript:alert(1)", "file:///etc/passwd", "data:text/html,<b>x</b>", "ftp://host/x",
                           "http://", "https:///path", "http://a b", "http://x\n-y", "mailto:a@b.c", "",
                           "/relative", "  http://lead.example"};
  for (const char* url : refused) {
    SCOPED_TRACE(url);
    auto r = program().post("/api/open-url", json{{"url", url}}.dump());
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->body, R"({"error":"Only http and https links can be opened","ok":false})");
  }
  // The second link shows that the scheme is matched in any case and that the link is passed on
  // with its capitals unchanged.
  for (const char* url : {"https://example.org/a?b=c#d", "HTTP://example.org/"}) {
    auto r = program().post("/api/open-url", json{{"url", url}}.dump());
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, R"({"ok":true})");
  }
  // The reply may arrive before the script has written its line, so the record is polled and not
  // read at once.
  ASSERT_TRUE(testing::wait_until([&] {
    return testing::read_file(record).find("HTTP://example.org/") != std::string::npos;
  }));
  const std::string opened = testing::read_file(record);
  EXPECT_NE(opened.find("https://example.org/a?b=c#d\n"), std::string::npos);
  // Two accepted links make two lines; a refused link that had reached the opener would add
  // another.
  EXPECT_EQ(std::count(opened.begin(), opened.end(), '\n'), 2);
}

}  // namespace
}  // namespace quillon
