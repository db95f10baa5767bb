// Request records and their extraction: content type, size limit, broken
// bodies, syntax against data failures, and the records read.

#include "server/request_records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/router.h"
#include "server/server_test_support.h"

namespace quillon::server {
namespace {

using testing::run_sync;

// Runs one POST body through extract_record and gives either the record or the refusal that would
// be sent to the client. An empty content type means that no Content-Type header is sent, not that
// an empty one is.
template <typename T>
Result<T, Response> extract(std::string body, std::string content_type = "application/json") {
  std::vector<Header> headers;
  if (!content_type.empty()) headers.push_back({"Content-Type", content_type});
  Request request = make_request("POST", "/api/x", headers, std::move(body));
  return run_sync(extract_record<T>(request));
}

// compare() takes at most prefix.size() characters, so a text shorter than the prefix simply does
// not match.
bool starts_with(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

TEST(JsonContentType, MatchesJsonMediaTypesOnly) {
  struct Case {
    // No value stands for a request without the header, "" for a header that is present but empty.
    // Neither counts as JSON.
    std::optional<std::string> value;
    bool json;
  };
  // The type must be application, and the subtype json or one that ends in +json, in any letter
  // case; json+xml has the suffix on the wrong side. Parameters must be well formed as well: a
  // name without a value, an unclosed quote or a byte outside ASCII spoils the whole header,
  // although the part before the semicolon is right.
  const Case cases[] = {
      {"application/json", true},
      {"application/json; charset=utf-8", true},
      {"application/json;charset=UTF-8", true},
      {"Application/JSON", true},
      {"application/vnd.custom+json", true},
      {"application/problem+JSON", true},
      {"application/json; charset=\"utf-8\"", true},
      {"application/json ", true},
      {std::nullopt, false},
      {"", false},
      {"text/plain", false},
      {"text/json", false},
      {"application/jsonx", false},
      {"application/json+xml", false},
      {"application/x-www-form-urlencoded", false},
      {"application", false},
      {"application/", false},
      {"/json", false},
      {"application/json; charset", false},
      {"application/json charset=utf-8", false},
      {"application/json; charset=\"utf-8", false},
      {"application /json", false},
      {"application/json\x01", false},
      {"application/json; name=\xc3\xa9", false},
  };
  for (const auto& c : cases) {
    // value_or only labels the failure message; the check below gets the optional itself.
    SCOPED_TRACE(c.value.value_or("(none)"));
    EXPECT_EQ(is_json_content_type(c.value), c.json);
  }
}

TEST(Extraction, ContentTypeIsCheckedFirstAndBeforeTheBodyIsRead) {
  for (const char* type : {"", "text/plain", "multipart/form-data"}) {
    SCOPED_TRACE(type);
    // The body is a valid record, so nothing but the content type can cause the refusal, and the
    // tracking body tells whether anyone read it.
    auto body = std::make_shared<testing::TrackingBody>(R"({"variant":"cpu"})");
    std::vector<Header> headers;
    // The empty entry sends no header at all.
    if (*type != '\0') headers.push_back({"Content-Type", type});
    Request request = make_request("POST", "/api/x", headers);
    request.body = body;
    auto r = run_sync(extract_record<InstallEngineReq>(request));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().status, 415u);
    EXPECT_EQ(r.error().body, "Expected request with `Content-Type: application/json`");
    EXPECT_EQ(r.error().content_type, "text/plain; charset=utf-8");
    EXPECT_FALSE(body->read());
  }
  // Only the first Content-Type counts.
  Request request = make_request("POST", "/api/x",
                                 {{"content-type", "text/plain"}, {"Content-Type", "application/json"}},
                                 R"({"variant":"cpu"})");
  // The first header is spelled in lower case and still decides, so names are matched without
  // regard to case and a later, right value does not help.
  auto r = run_sync(extract_record<InstallEngineReq>(request));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().status, 415u);
}

TEST(Extraction, BodyLimitIsExactlyTwoMebibytes) {
  const std::string record = R"({"filename":"a.gguf"})";
  // The record has 21 bytes, so 2,097,131 blanks fill it up to 2,097,152. Blanks after the object
  // keep the JSON valid, so size is the only thing being tried.
  std::string exact = record + std::string(kMaxBodyBytes - record.size(), ' ');
  ASSERT_EQ(exact.size(), 2'097'152u);
  auto ok = extract<LoadLocalReq>(exact);
  ASSERT_TRUE(ok.has_value()) << ok.error().body;
  EXPECT_EQ(ok.value().filename, "a.gguf");

  // One more blank crosses the limit, and the refusal is 413 although the record itself could be
  // read.
  auto over = extract<LoadLocalReq>(exact + " ");
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().status, 413u);
  EXPECT_EQ(over.error().body, "Failed to buffer the request body: length limit exceeded");
}

TEST(Extraction, ABrokenBodyIs400WithTheReadersDescription) {
  Request request = make_request("POST", "/api/x", {testing::json_type()});
  // The body fails while it is being read, before there is any text to parse. The description
  // after the colon comes from the body's own error.
  request.body = std::make_shared<testing::BrokenBody>();
  auto r = run_sync(extract_record<ModelIdReq>(request));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().status, 400u);
  EXPECT_EQ(r.error().body, "Failed to buffer the request body: Connection reset by peer");
}

// Refusals of the body text: status, prefix and a part of the reader's
// message that must be there (the field path, the key, the record).
TEST(Extraction, RefusalTable) {
  const std::string syntax = "Failed to parse the request body as JSON: ";
  const std::string data = "Failed to deserialize the JSON body into the target type: ";
  struct Case {
    const char* what;
    // A reference to the schema instead of a record type lets one table mix several kinds of
    // records, since extract_json takes the schema at run time. The schemas must outlive the
    // table.
    const core::Schema& schema;
    std::string body;
    unsigned status;
    std::string contains;
  };
  const auto& model = RecordTraits<ModelIdReq>::schema();
  const auto& local = RecordTraits<LoadLocalReq>::schema();
  const auto& chat = RecordTraits<ChatStreamReq>::schema();
  const auto& agent = RecordTraits<AgentStartReq>::schema();
  const auto& settings = RecordTraits<config::InferenceConfig>::schema();
  // Every settings field except context_length, with valid values, and the closing brace. A row
  // puts its own context_length in front, so that field alone can be at fault.
  const std::string full_settings_tail =
      R"("threads":6,"gpu_layers":99,"temperature":0.6,"top_p":0.9,"max_tokens":768,"enable_thinking":false,"system_prompt":"s"})";
  // Text that breaks off or is no JSON gives 400; JSON that does not fit the record gives 422. The
  // array form has one exception: a second element for a one-field record is a 400 for trailing
  // characters, while too few elements are a 422. 4294967296 is one more than 32 unsigned bits can
  // hold. For a fault deep in a list the message must show the path, such as history[0].role.
  const std::vector<Case> cases = {
      {"empty body", model, "", 400, "line 1 column 0"},
      {"unfinished object", model, R"({"model_id":"a")", 400, ""},
      {"nul", model, "nul", 400, ""},
      {"two texts in the array form", local, R"(["a","b"])", 400, "trailing characters"},
      {"duplicate field", model, R"({"model_id":"a","model_id":"b"})", 422, "duplicate field `model_id`"},
      {"missing field", agent, R"({"max_steps":3})", 422, "missing field `goal`"},
      {"empty array form", local, "[]", 422, "struct LoadLocalReq with 1 element"},
      {"null body", model, "null", 422, ""},
      {"number body", model, "42", 422, ""},
      {"history null", chat, R"({"history":null})", 422, ""},
      {"role of the wrong kind", chat, R"({"history":[{"role":1,"content":"x"}]})", 422,
       "history[0].role: invalid type"},
      {"content missing in the second turn", chat,
       R"({"history":[{"role":"user","content":"a"},{"role":"user"}]})", 422, "history[1]: missing field `content`"},
      {"max_steps negative", agent, R"({"goal":"g","max_steps":-1})", 422, "max_steps"},
      {"max_steps fraction", agent, R"({"goal":"g","max_steps":1.5})", 422, "max_steps"},
      {"max_steps too large", agent, R"({"goal":"g","max_steps":4294967296})", 422, "max_steps"},
      {"context_length 4096.0", settings, R"({"context_length":4096.0,)" + full_settings_tail, 422,
       "context_length"},
      {"enable_thinking as text", settings,
       R"({"context_length":4096,"threads":6,"gpu_layers":99,"temperature":0.6,"top_p":0.9,"max_tokens":768,"enable_thinking":"true","system_prompt":"s"})",
       422, "enable_thinking"},
      {"system_prompt missing", settings,
       R"({"context_length":4096,"threads":6,"gpu_layers":99,"temperature":0.6,"top_p":0.9,"max_tokens":768,"enable_thinking":false})",
       422, "missing field `system_prompt`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Request request = make_request("POST", "/api/x", {testing::json_type()}, c.body);
    auto r = run_sync(extract_json(request, c.schema));
    ASSERT_FALSE(r.has_value());
    const Response& refusal = r.error();
    EXPECT_EQ(refusal.status, c.status);
    EXPECT_EQ(refusal.content_type, "text/plain; charset=utf-8");
    // The status also decides the opening words, so a syntax error cannot pass as a data error or
    // the other way round.
    EXPECT_TRUE(starts_with(refusal.body, c.status == 400 ? syntax : data)) << refusal.body;
    // find("") succeeds at position 0, so rows with an empty text check only the status, the
    // prefix and the position below.
    EXPECT_NE(refusal.body.find(c.contains), std::string::npos) << refusal.body;
    EXPECT_NE(refusal.body.find(" at line "), std::string::npos) << refusal.body;
  }
}

TEST(Extraction, RecordsReadInBothFormsWithExtraKeysAndTrailingText) {
  // Reading stops at the closing brace, so text after an object is ignored. The refusal table
  // shows that a surplus element inside the array form is not.
  auto install = extract<InstallEngineReq>(R"({"variant":"cpu"} and then some text)");
  ASSERT_TRUE(install.has_value()) << install.error().body;
  EXPECT_EQ(install.value().variant, "cpu");

  // Unknown keys are skipped whatever their value, here a nested list in front of the wanted key.
  auto model = extract<ModelIdReq>(R"({"extra":[1,{"a":null}],"model_id":"qwen"})",
                                   "application/vnd.custom+json");
  ASSERT_TRUE(model.has_value()) << model.error().body;
  EXPECT_EQ(model.value().model_id, "qwen");

  // The array form gives the fields by position, and blanks before it are allowed.
  auto local = extract<LoadLocalReq>(R"(  ["  My Model.gguf "])");
  ASSERT_TRUE(local.has_value()) << local.error().body;
  EXPECT_EQ(local.value().filename, "  My Model.gguf ");  // nothing trimmed here

  // The two forms may be mixed inside one list. The object names its fields, so content may come
  // first; the array must keep the order role, content.
  auto chat = extract<ChatStreamReq>(
      R"({"history":[{"content":"hi","role":"user"},["assistant","hello"]]})");
  ASSERT_TRUE(chat.has_value()) << chat.error().body;
  EXPECT_EQ(chat.value().history,
            (std::vector<catalog::ChatTurn>{{"user", "hi"}, {"assistant", "hello"}}));

  // An empty list is a valid history, while null in its place is refused with 422.
  auto empty_chat = extract<ChatStreamReq>(R"({"history":[]})");
  ASSERT_TRUE(empty_chat.has_value()) << empty_chat.error().body;
  EXPECT_TRUE(empty_chat.value().history.empty());
}

TEST(Extraction, AgentStartMaxStepsIsOptional) {
  struct Case {
    const char* body;
    std::optional<std::uint32_t> max_steps;
  };
  // A missing max_steps and a null one both mean no value, but 0 is kept as a real 0. 4294967295
  // is the largest value that fits; the refusal table tries the next one.
  const Case cases[] = {
      {R"({"goal":" g "})", std::nullopt},
      {R"({"goal":" g ","max_steps":null})", std::nullopt},
      {R"({"goal":" g ","max_steps":0})", 0u},
      {R"({"goal":" g ","max_steps":4294967295})", 4294967295u},
      {R"([" g ",7])", 7u},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = extract<AgentStartReq>(c.body);
    ASSERT_TRUE(r.has_value()) << r.error().body;
    // The blanks around the goal survive: extraction does not trim.
    EXPECT_EQ(r.value().goal, " g ");
    EXPECT_EQ(r.value().max_steps, c.max_steps);
  }
}

TEST(Extraction, SettingsAreReadUnchanged) {
  // A context length of 0, 1000 threads and -1 GPU layers all pass: extraction checks kinds and
  // not sensible ranges. The temperature is written as the integer 1 and is still read into a
  // float.
  auto r = extract<config::InferenceConfig>(
      R"({"context_length":0,"threads":1000,"gpu_layers":-1,"temperature":1,"top_p":0.9,)"
      R"("max_tokens":768,"enable_thinking":true,"system_prompt":"q\"\\\n","unknown":{}})");
  ASSERT_TRUE(r.has_value()) << r.error().body;
  const auto& c = r.value();
  EXPECT_EQ(c.context_length, 0u);
  EXPECT_EQ(c.threads, 1000u);
  EXPECT_EQ(c.gpu_layers, -1);
  EXPECT_EQ(c.temperature, 1.0f);
  EXPECT_EQ(c.top_p, 0.9f);
  EXPECT_TRUE(c.enable_thinking);
  // The JSON escapes are decoded to four characters: q, a quote, a backslash and a line feed.
  EXPECT_EQ(c.system_prompt, "q\"\\\n");
}

// Through the router: each body route refuses after the guard and before
// its handler; the bodyless routes never look at the body.
TEST(Extraction, BodyRoutesRefuseAndBodylessRoutesIgnoreTheBody) {
  auto state = testing::test_state();
  Router router = build_router(state);
  const char* body_routes[] = {"/api/engine/install", "/api/models/download", "/api/models/delete",
                               "/api/models/load",    "/api/models/load-local", "/api/chat/stream",
                               "/api/agent/start",    "/api/settings"};
  for (const char* path : body_routes) {
    SCOPED_TRACE(path);
    // The three requests go through the checks in order. This body is the same "{}" that gives 422
    // below, so a 415 here shows that the content type is looked at first.
    Request no_type = make_request("POST", path, {testing::token_header()}, "{}");
    EXPECT_EQ(run_sync(router.dispatch(no_type)).status, 415u);
    // A lone brace is unfinished JSON, hence 400.
    Request bad = make_request("POST", path, {testing::token_header(), testing::json_type()}, "{");
    EXPECT_EQ(run_sync(router.dispatch(bad)).status, 400u);
    // Complete JSON without the fields that the route needs. The refusal comes before the handler,
    // so none of these routes starts its work here.
    Request empty = make_request("POST", path, {testing::token_header(), testing::json_type()}, "{}");
    EXPECT_EQ(run_sync(router.dispatch(empty)).status, 422u);
  }
  const char* bodyless[] = {"/api/models/download/cancel", "/api/models/unload", "/api/system/open-models-dir",
                            "/api/chat/stop", "/api/agent/stop"};
  for (const char* path : bodyless) {
    SCOPED_TRACE(path);
    // The wrong content type and the broken text would each be refused on a body route. Here the
    // reply must be the handler's JSON and the body must stay unread.
    auto body = std::make_shared<testing::TrackingBody>("{garbage");
    Request request = make_request("POST", path, {testing::token_header(), {"Content-Type", "text/plain"}});
    request.body = body;
    Response r = run_sync(router.dispatch(request));
    EXPECT_EQ(r.content_type, "application/json");
    EXPECT_FALSE(body->read());
  }
}

}  // namespace
}  // namespace quillon::server
