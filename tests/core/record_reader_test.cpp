/*
 * Checks how read_record turns JSON text into values under a Schema, and the exact message, path
 * and position it reports when it refuses. Small schemas for made-up requests are built first;
 * probe wraps a single kind in a one-field record so that scalars can be tested alone. Accepted
 * input is read through items(), where a record's fields stand in schema order. Refused input goes
 * through expect_refusals, which compares kind and full message. The tests then move on to the
 * rules between the two: which problem is reported first, what may follow the value, how unknown
 * keys are skipped, and the limits on numbers and nesting.
 */
#include "core/record_reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace quillon::core {
namespace {

using Kind = ReadError::Kind;

// Request-like records, made up for the tests.
std::shared_ptr<const Schema> model_id_req() {
  return Schema::record("ModelIdReq", {{"model_id", Schema::string()}});
}
std::shared_ptr<const Schema> load_local_req() {
  return Schema::record("LoadLocalReq", {{"filename", Schema::string()}});
}
std::shared_ptr<const Schema> chat_stream_req() {
  // The turn is a record inside a list, which gives the tests paths with both an index and a field
  // name, such as history[0].role.
  auto turn = Schema::record("ChatTurn", {{"role", Schema::string()}, {"content", Schema::string()}});
  return Schema::record("ChatStreamReq", {{"history", Schema::list(turn)}});
}
std::shared_ptr<const Schema> agent_start_req() {
  // The optional field comes second, so the array form can be tested with its last element null or
  // left out, which are not treated alike.
  return Schema::record("AgentStartReq",
                        {{"goal", Schema::string()}, {"max_steps", Schema::optional(Schema::u32())}});
}
// One field `v` of the given kind.
std::shared_ptr<const Schema> probe(std::shared_ptr<const Schema> kind) {
  return Schema::record("Probe", {{"v", std::move(kind)}});
}

struct Refusal {
  // A plain C string ends at its first NUL, so a body that contains one cannot be put in this
  // table and is tested separately.
  const char* body;
  std::shared_ptr<const Schema> schema;
  Kind kind;
  const char* message;
};

// Each case must match in kind and in the whole message, including line and column. An ASSERT that
// fails leaves this helper and skips the remaining cases of the table, while the calling test goes
// on.
void expect_refusals(const std::vector<Refusal>& cases, Trailing trailing) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = read_record(c.body, *c.schema, trailing);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_EQ(r.error().kind, c.kind) << (c.kind == Kind::kSyntax ? "want syntax" : "want data");
  }
}

TEST(RecordReader, ReadsBothFormsInAnyOrderSkippingUnknownKeys) {
  auto schema = chat_stream_req();
  // Covers both forms of a record in one list: an object with its keys in any order, and an array
  // with its values in schema order. The unknown key `extra` comes twice, which is accepted, as
  // the duplicate rule applies to known fields.
  const char* body =
      R"( {"extra":[1,{"x":null},"s"],"history":[{"content":"hi","role":"user"},)"
      R"(["assistant","hello"]],"extra":2} )";
  auto r = read_record(body, *schema, Trailing::kForbid);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  // The outer items() are the record's fields by schema position and the inner ones are the
  // elements of the list. Unknown keys take up no position, so `history` is at 0 although `extra`
  // came first.
  const auto& history = r->items().at(0).items();
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[0].items()[0].str(), "user");  // field order, not text order
  EXPECT_EQ(history[0].items()[1].str(), "hi");
  EXPECT_EQ(history[1].items()[0].str(), "assistant");
  EXPECT_EQ(history[1].items()[1].str(), "hello");

  auto empty = read_record(R"({"history":[]})", *schema, Trailing::kIgnore);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->items()[0].items().empty());
}

TEST(RecordReader, OptionalFieldsMayBeAbsentOrNull) {
  auto schema = agent_start_req();
  struct Case {
    const char* body;
    bool has_steps;
    std::uint32_t steps;
  };
  // Absent and null both read as null, while 0 is a value of its own and must not be taken for
  // "not given". In the array form a null must hold the place of the optional field: leaving it
  // out is an invalid length.
  const Case cases[] = {
      {R"({"goal":" g "})", false, 0},
      {R"({"goal":" g ","max_steps":null})", false, 0},
      {R"({"max_steps":0,"goal":" g "})", true, 0},
      {R"({"goal":" g ","max_steps":4294967295})", true, 4294967295u},
      {R"([" g ",7])", true, 7},
      {R"([" g ",null])", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = read_record(c.body, *schema, Trailing::kIgnore);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->items()[0].str(), " g ");  // nothing trimmed here
    ASSERT_EQ(!r->items()[1].is_null(), c.has_steps);
    if (c.has_steps) {
      EXPECT_EQ(r->items()[1].u32(), c.steps);
    }
  }
}

TEST(RecordReader, NumberKinds) {
  struct Case {
    const char* body;
    std::shared_ptr<const Schema> kind;
    double want;
  };
  const float inf = std::numeric_limits<float>::infinity();
  // Integers are taken at both ends of their range. A number too large for a float but not for a
  // double, such as 1e39, becomes infinity and is not refused. 18446744073709551616 is one more
  // than the largest 64-bit integer, yet a float field takes it.
  const Case cases[] = {
      {R"({"v":0})", Schema::u32(), 0},
      {R"({"v":4294967295})", Schema::u32(), 4294967295.0},
      {R"({"v":-2147483648})", Schema::i32(), -2147483648.0},
      {R"({"v":2147483647})", Schema::i32(), 2147483647.0},
      {R"({"v":1})", Schema::f32(), 1.0},
      {R"({"v":0.1})", Schema::f32(), static_cast<double>(0.1f)},
      {R"({"v":-5E-1})", Schema::f32(), -0.5},
      {R"({"v":1e39})", Schema::f32(), inf},
      {R"({"v":-1e39})", Schema::f32(), -inf},
      {R"({"v":3.4028235e38})", Schema::f32(), static_cast<double>(std::numeric_limits<float>::max())},
      {R"({"v":18446744073709551616})", Schema::f32(), static_cast<double>(18446744073709551616.0f)},
      {R"({"v":12.3})", Schema::f64(), 12.3},
      {R"({"v":40})", Schema::f64(), 40.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // The probe schema is a temporary that is gone after this statement, so the result has to be
    // readable without it.
    auto r = read_record(c.body, *probe(c.kind), Trailing::kForbid);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    const Value& v = r->items()[0];
    double got = 0;
    // The value must be read with the accessor of its own kind. Widening to double loses nothing
    // for these four kinds, so one expected type serves the whole table.
    switch (c.kind->kind()) {
      case Schema::Kind::kU32: got = v.u32(); break;
      case Schema::Kind::kI32: got = v.i32(); break;
      case Schema::Kind::kF32: got = static_cast<double>(v.f32()); break;
      case Schema::Kind::kF64: got = v.f64(); break;
      default: FAIL();
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST(RecordReader, StringsDecodeEscapes) {
  auto r = read_record(R"({"v":"a\"\\\/\n\u00e9\ud83d\ude00\u0000"})", *probe(Schema::string()),
                       Trailing::kForbid);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->items()[0].str(), std::string("a\"\\/\n\xC3\xA9\xF0\x9F\x98\x80", 11) + '\0');
  // Escaped keys match too.
  auto k = read_record(R"({"\u006dodel_id":"m"})", *model_id_req(), Trailing::kForbid);
  ASSERT_TRUE(k.has_value());
  EXPECT_EQ(k->items()[0].str(), "m");
}

TEST(RecordReader, DataFailuresNameThePathAndPosition) {
  // Columns count from 1 and show how far the reader had got. In the first case the value `1` is
  // the 21st character, so the column is 21; a missing field is reported at the closing brace. The
  // second duplicate case has two spaces before the colon and is reported two columns later, 28
  // instead of 26. Problems with the outer record itself have no path, and elements of the array
  // form are named by index, as in history[1][1].
  expect_refusals(
      {
          {R"({"history":[{"role":1,"content":"c"}]})", chat_stream_req(), Kind::kData,
           "history[0].role: invalid type: integer `1`, expected a string at line 1 column 21"},
          {R"({"history":[{"role":"u"}]})", chat_stream_req(), Kind::kData,
           "history[0]: missing field `content` at line 1 column 24"},
          {R"({"history":[{"role":"u","content":"c"},["assistant",7]]})", chat_stream_req(),
           Kind::kData,
           "history[1][1]: invalid type: integer `7`, expected a string at line 1 column 53"},
          {R"({"history":[[]]})", chat_stream_req(), Kind::kData,
           "history[0]: invalid length 0, expected struct ChatTurn with 2 elements at line 1 column 14"},
          {R"({"history":[1]})", chat_stream_req(), Kind::kData,
           "history[0]: invalid type: integer `1`, expected struct ChatTurn at line 1 column 13"},
          {R"({"history":null})", chat_stream_req(), Kind::kData,
           "history: invalid type: null, expected a sequence at line 1 column 15"},
          // A bracket of the wrong kind is refused before it is read.
          {R"({"history":{}})", chat_stream_req(), Kind::kData,
           "history: invalid type: map, expected a sequence at line 1 column 11"},
          {R"({"model_id":["x"]})", model_id_req(), Kind::kData,
           "model_id: invalid type: sequence, expected a string at line 1 column 12"},
          {R"({})", agent_start_req(), Kind::kData, "missing field `goal` at line 1 column 2"},
          {"{\"max_steps\":1\n}", agent_start_req(), Kind::kData,
           "missing field `goal` at line 2 column 1"},
          {R"({"model_id":"a","model_id":"b"})", model_id_req(), Kind::kData,
           "duplicate field `model_id` at line 1 column 26"},
          {R"({"model_id":"a","model_id"  :"b"})", model_id_req(), Kind::kData,
           "duplicate field `model_id` at line 1 column 28"},
          {R"([])", load_local_req(), Kind::kData,
           "invalid length 0, expected struct LoadLocalReq with 1 element at line 1 column 2"},
          {R"([" g "])", agent_start_req(), Kind::kData,
           "invalid length 1, expected struct AgentStartReq with 2 elements at line 1 column 7"},
          {R"(null)", model_id_req(), Kind::kData,
           "invalid type: null, expected struct ModelIdReq at line 1 column 4"},
          {R"( 42 )", model_id_req(), Kind::kData,
           "invalid type: integer `42`, expected struct ModelIdReq at line 1 column 3"},
          {R"("x")", model_id_req(), Kind::kData,
           "invalid type: string \"x\", expected struct ModelIdReq at line 1 column 3"},
          {"{\n  \"model_id\": 5\n}", model_id_req(), Kind::kData,
           "model_id: invalid type: integer `5`, expected a string at line 2 column 15"},
      },
      Trailing::kIgnore);
}

// File lengths and offsets beyond 4 GiB, up to the largest 64-bit value.
TEST(RecordReader, U64TakesEveryUnsignedIntegerAndNothingElse) {
  // 5368709120 is 5 GiB and would not fit in 32 bits; the last value is the largest the kind can
  // hold.
  for (std::uint64_t v : {std::uint64_t{0}, std::uint64_t{5368709120}, std::numeric_limits<std::uint64_t>::max()}) {
    const std::string body = R"({"v":)" + std::to_string(v) + "}";
    SCOPED_TRACE(body);
    auto r = read_record(body, *probe(Schema::u64()), Trailing::kForbid);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->items()[0].u64(), v);
  }
  // The wording depends on how the number was read. -1 is an integer outside the range, hence
  // "invalid value". 18446744073709551616 fits no 64-bit integer, so it is read as floating point
  // and becomes an "invalid type", shown with rounded digits.
  expect_refusals(
      {
          {R"({"v":-1})", probe(Schema::u64()), Kind::kData,
           "v: invalid value: integer `-1`, expected u64 at line 1 column 7"},
          {R"({"v":1.5})", probe(Schema::u64()), Kind::kData,
           "v: invalid type: floating point `1.5`, expected u64 at line 1 column 8"},
          {R"({"v":18446744073709551616})", probe(Schema::u64()), Kind::kData,
           "v: invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 25"},
      },
      Trailing::kIgnore);
}

TEST(RecordReader, ScalarKindsAndRanges) {
  // An integer field goes by how the number is written, not by its value: 4096.0 and 1e5 are whole
  // numbers but count as floating point, and so does -0, which would lose its sign as an integer.
  // The message shows the number rewritten, so 1e5 appears as 100000.0. Text is not converted
  // either: "3" is no number and "true" no boolean. One past the range, such as 4294967296 for
  // u32, is an "invalid value".
  expect_refusals(
      {
          {R"({"goal":"g","max_steps":-1})", agent_start_req(), Kind::kData,
           "max_steps: invalid value: integer `-1`, expected u32 at line 1 column 26"},
          {R"({"goal":"g","max_steps":1.5})", agent_start_req(), Kind::kData,
           "max_steps: invalid type: floating point `1.5`, expected u32 at line 1 column 27"},
          {R"({"goal":"g","max_steps":4294967296})", agent_start_req(), Kind::kData,
           "max_steps: invalid value: integer `4294967296`, expected u32 at line 1 column 34"},
          {R"({"goal":"g","max_steps":"3"})", agent_start_req(), Kind::kData,
           "max_steps: invalid type: string \"3\", expected u32 at line 1 column 27"},
          {R"({"v":null})", probe(Schema::u32()), Kind::kData,
           "v: invalid type: null, expected u32 at line 1 column 9"},
          {R"({"v":4096.0})", probe(Schema::u32()), Kind::kData,
           "v: invalid type: floating point `4096.0`, expected u32 at line 1 column 11"},
          {R"({"v":1e5})", probe(Schema::u32()), Kind::kData,
           "v: invalid type: floating point `100000.0`, expected u32 at line 1 column 8"},
          {R"({"v":-0})", probe(Schema::u32()), Kind::kData,
           "v: invalid type: floating point `-0.0`, expected u32 at line 1 column 7"},
          {R"({"v":1e300})", probe(Schema::u32()), Kind::kData,
           "v: invalid type: floating point `1e300`, expected u32 at line 1 column 10"},
          {R"({"v":0.00000015})", probe(Schema::u32()), Kind::kData,
           "v: invalid type: floating point `1.5e-7`, expected u32 at line 1 column 15"},
          {R"({"v":18446744073709551616})", probe(Schema::u32()), Kind::kData,
           "v: invalid type: floating point `1.8446744073709552e19`, expected u32 at line 1 column 25"},
          {R"({"v":2147483648})", probe(Schema::i32()), Kind::kData,
           "v: invalid value: integer `2147483648`, expected i32 at line 1 column 15"},
          {R"({"v":-2147483649})", probe(Schema::i32()), Kind::kData,
           "v: invalid value: integer `-2147483649`, expected i32 at line 1 column 16"},
          {R"({"v":"1.5"})", probe(Schema::f32()), Kind::kData,
           "v: invalid type: string \"1.5\", expected f32 at line 1 column 10"},
          {R"({"v":"true"})", probe(Schema::boolean()), Kind::kData,
           "v: invalid type: string \"true\", expected a boolean at line 1 column 11"},
          {R"({"v":0})", probe(Schema::boolean()), Kind::kData,
           "v: invalid type: integer `0`, expected a boolean at line 1 column 6"},
          {R"({"v":true})", probe(Schema::string()), Kind::kData,
           "v: invalid type: boolean `true`, expected a string at line 1 column 9"},
          {R"({"v":{}})", probe(Schema::f32()), Kind::kData,
           "v: invalid type: map, expected f32 at line 1 column 5"},
          // The found text is quoted the way the message format quotes strings.
          {R"({"v":"a\"b\n\u0001"})", probe(Schema::u32()), Kind::kData,
           "v: invalid type: string \"a\\\"b\\n\\u{1}\", expected u32 at line 1 column 19"},
      },
      Trailing::kIgnore);
}

TEST(RecordReader, SyntaxFailures) {
  // The path appears once the colon after a key has been passed, so a missing colon has none and
  // an unfinished value after it has one. Input that ends early is told apart from input that is
  // wrong: `nul` is an EOF at column 3, `nulx` a bad word at column 4. A bad hex escape is
  // reported after all four digits, and bad UTF-8 at the closing quote, so the string is checked
  // as a whole. Inside a skipped value, a comma before a closing bracket gets other wording than
  // in a record that is read.
  expect_refusals(
      {
          {"", model_id_req(), Kind::kSyntax, "EOF while parsing a value at line 1 column 0"},
          {"  \n ", model_id_req(), Kind::kSyntax, "EOF while parsing a value at line 2 column 1"},
          {"nul", model_id_req(), Kind::kSyntax, "EOF while parsing a value at line 1 column 3"},
          {"nulx", model_id_req(), Kind::kSyntax, "expected ident at line 1 column 4"},
          {"x", model_id_req(), Kind::kSyntax, "expected value at line 1 column 1"},
          {"\xEF\xBB\xBF{\"model_id\":\"a\"}", model_id_req(), Kind::kSyntax,
           "expected value at line 1 column 1"},
          {R"({"model_id":"a")", model_id_req(), Kind::kSyntax,
           "EOF while parsing an object at line 1 column 15"},
          {R"({"model_id":"a",})", model_id_req(), Kind::kSyntax,
           "trailing comma at line 1 column 17"},
          {R"({"model_id":"a" "b":1})", model_id_req(), Kind::kSyntax,
           "expected `,` or `}` at line 1 column 17"},
          {R"({"model_id" "a"})", model_id_req(), Kind::kSyntax, "expected `:` at line 1 column 13"},
          {R"({1:2})", model_id_req(), Kind::kSyntax, "key must be a string at line 1 column 2"},
          {R"({"model_id":)", model_id_req(), Kind::kSyntax,
           "model_id: EOF while parsing a value at line 1 column 12"},
          {R"({"model_id":"abc)", model_id_req(), Kind::kSyntax,
           "model_id: EOF while parsing a string at line 1 column 16"},
          {R"({"model_id":"a\q"})", model_id_req(), Kind::kSyntax,
           "model_id: invalid escape at line 1 column 16"},
          {R"({"model_id":"\u12g4"})", model_id_req(), Kind::kSyntax,
           "model_id: invalid escape at line 1 column 19"},
          {"{\"model_id\":\"a\x01\"}", model_id_req(), Kind::kSyntax,
           "model_id: control character (\\u0000-\\u001F) found while parsing a string at line 1 column 15"},
          {R"({"v":"\udc00"})", probe(Schema::string()), Kind::kSyntax,
           "v: lone leading surrogate in hex escape at line 1 column 12"},
          {R"({"v":"\ud800x"})", probe(Schema::string()), Kind::kSyntax,
           "v: unexpected end of hex escape at line 1 column 13"},
          {"{\"v\":\"\xFF\"}", probe(Schema::string()), Kind::kSyntax,
           "v: invalid unicode code point at line 1 column 8"},
          {R"({"model_id":1e400})", model_id_req(), Kind::kSyntax,
           "model_id: number out of range at line 1 column 17"},
          {R"({"v":01})", probe(Schema::u32()), Kind::kSyntax, "v: invalid number at line 1 column 7"},
          {R"({"v":-})", probe(Schema::u32()), Kind::kSyntax, "v: invalid number at line 1 column 7"},
          {R"({"v":1.})", probe(Schema::f32()), Kind::kSyntax, "v: invalid number at line 1 column 8"},
          {R"({"v":1e})", probe(Schema::f32()), Kind::kSyntax, "v: invalid number at line 1 column 8"},
          {R"({"v":tru})", probe(Schema::boolean()), Kind::kSyntax,
           "v: expected ident at line 1 column 9"},
          {R"({"history":[)", chat_stream_req(), Kind::kSyntax,
           "history: EOF while parsing a list at line 1 column 12"},
          {R"({"history":[{"role":"u","content":"c"},]})", chat_stream_req(), Kind::kSyntax,
           "history: trailing comma at line 1 column 40"},
          {R"({"history":[{"role":"u","content":"c"} 1]})", chat_stream_req(), Kind::kSyntax,
           "history: expected `,` or `]` at line 1 column 40"},
          // More values than fields in the array form.
          {R"(["a","b"])", load_local_req(), Kind::kSyntax, "trailing characters at line 1 column 6"},
          {R"(["a", [tru)", load_local_req(), Kind::kSyntax, "trailing characters at line 1 column 7"},
          {R"(["a",])", load_local_req(), Kind::kSyntax, "trailing comma at line 1 column 6"},
          {R"({"history":[["u","c","x"]]})", chat_stream_req(), Kind::kSyntax,
           "history[0]: trailing characters at line 1 column 22"},
          // Problems inside a skipped value carry the unknown key as path.
          {R"({"a":[1,{"b":]},"model_id":"x"})", model_id_req(), Kind::kSyntax,
           "a: expected value at line 1 column 14"},
          {R"({"a":{"b":1,}})", model_id_req(), Kind::kSyntax,
           "a: key must be a string at line 1 column 13"},
          {R"({"a":[1,]})", model_id_req(), Kind::kSyntax, "a: expected value at line 1 column 9"},
      },
      Trailing::kIgnore);
}

TEST(RecordReader, TheFirstProblemInTheTextWins) {
  // Reading goes from left to right and stops at the first problem, so the order in the text
  // decides which one is reported. In the first case the wrong type at column 13 hides the missing
  // end of the object. In the last, the text ends before the closing brace, so the EOF is reported
  // and not the absent model_id.
  expect_refusals(
      {
          // A data problem stops the reading: the broken rest is never seen.
          {R"({"model_id":1,)", model_id_req(), Kind::kData,
           "model_id: invalid type: integer `1`, expected a string at line 1 column 13"},
          {R"({"model_id":"a","model_id":[}})", model_id_req(), Kind::kData,
           "duplicate field `model_id` at line 1 column 26"},
          // A syntax problem before the data problem wins.
          {R"({"x":tru,"model_id":1})", model_id_req(), Kind::kSyntax,
           "x: expected ident at line 1 column 9"},
          // A missing field is only known at the closing brace.
          {R"({"x":1,"y":2)", model_id_req(), Kind::kSyntax,
           "EOF while parsing an object at line 1 column 12"},
      },
      Trailing::kIgnore);
}

TEST(RecordReader, WhatFollowsTheValue) {
  auto schema = model_id_req();
  // Request bodies: the rest is not read, even when it is not JSON.
  for (const char* body : {R"({"model_id":"cpu"} trailing {[)", R"(["cpu"]],)"}) {
    SCOPED_TRACE(body);
    auto r = read_record(body, *schema, Trailing::kIgnore);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->items()[0].str(), "cpu");
  }
  // Files: only JSON white space may follow.
  auto spaced = read_record(" \t{\"model_id\":\"cpu\"}\r\n ", *schema, Trailing::kForbid);
  ASSERT_TRUE(spaced.has_value()) << spaced.error().message;
  expect_refusals(
      {
          {R"({"model_id":"cpu"} x)", schema, Kind::kSyntax, "trailing characters at line 1 column 20"},
          {R"({"model_id":"cpu"}{})", schema, Kind::kSyntax, "trailing characters at line 1 column 19"},
          {"{\"model_id\":\"cpu\"}\n\f", schema, Kind::kSyntax,
           "trailing characters at line 2 column 1"},
      },
      Trailing::kForbid);
  // A NUL byte is no end of the text.
  const std::string nul("{\"model_id\":\"cpu\"}\0x", 20);
  auto r = read_record(nul, *schema, Trailing::kForbid);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "trailing characters at line 1 column 19");
}

TEST(RecordReader, BytesThatAreNotUtf8MatterOnlyInTextThatIsRead) {
  // Inside a skipped value they pass, as the deserializer never decodes it.
  auto r = read_record("{\"x\":[\"\xFF\",{\"\xC3\":1}],\"model_id\":\"m\"}", *model_id_req(),
                       Trailing::kIgnore);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->items()[0].str(), "m");
  // The key of an unknown field is itself read, since it has to be compared with the field names,
  // so bad bytes there are refused although its value would be skipped. In the second case the
  // byte is outside a string, where it is simply not the start of a key.
  expect_refusals(
      {
          {"{\"\xFF\":1}", model_id_req(), Kind::kSyntax,
           "invalid unicode code point at line 1 column 4"},
          {"{\"model_id\":\"m\",\xFF}", model_id_req(), Kind::kSyntax,
           "key must be a string at line 1 column 17"},
      },
      Trailing::kIgnore);
}

TEST(RecordReader, DeeplyNestedSkippedValuesAreFine) {
  std::string body = R"({"deep":)";
  // 5000 open brackets are half of what the nesting limit allows, so depth alone must not cause a
  // refusal here.
  body += std::string(5000, '[') + std::string(5000, ']');
  body += R"(,"model_id":"m"})";
  auto r = read_record(body, *model_id_req(), Trailing::kForbid);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->items()[0].str(), "m");
}

TEST(RecordReader, AnyWellFormedValueIsSkippedUnderAnUnknownKey) {
  // Skipped values are not decoded: escapes need not pair up and numbers
  // have no range. The same values in a field that is read are refused
  // (SyntaxFailures above).
  const char* skipped[] = {
      R"("\ud800")",
      R"("\udc00")",
      R"("\ud800x")",
      R"("\udbff\u0041")",
      R"("\ud83d\ude00")",
      "1e400",
      "-1e999",
      "123456789012345678901234567890123456789e999",
      "18446744073709551616",
      "-9223372036854775809",
      "0.0000000000000000000000000000001e-400",
      R"([{"k":"\ud800","n":[1e400,-0,{"":{}}]},"\u0000",true,false,null])",
      "\"\xFF\xC3\"",
  };
  for (const char* value : skipped) {
    SCOPED_TRACE(value);
    for (Trailing trailing : {Trailing::kForbid, Trailing::kIgnore}) {
      // The value stands both before and after the known field. Skipping has to stop exactly at
      // its end, or model_id would be missed the first time and the closing brace the second.
      const std::string body = std::string(R"({"x":)") + value + R"(,"model_id":"m","y":)" + value + "}";
      auto r = read_record(body, *model_id_req(), trailing);
      ASSERT_TRUE(r.has_value()) << r.error().message;
      EXPECT_EQ(r->items()[0].str(), "m");
    }
  }
}

TEST(RecordReader, NumbersAtTheEdgesOfTheDoubleRange) {
  struct Case {
    const char* body;
    double want;
  };
  // A number too small for a double becomes zero and keeps its sign; it is not refused.
  // -9223372036854775809 is one below the 64-bit range and rounds to the same double as its
  // neighbour -9223372036854775808, so both rows expect the same result.
  const Case cases[] = {
      {R"({"v":1e-400})", 0.0},
      {R"({"v":-1e-400})", -0.0},
      {R"({"v":4.9e-324})", std::numeric_limits<double>::denorm_min()},
      {R"({"v":2.2250738585072014e-308})", std::numeric_limits<double>::min()},
      {R"({"v":1.7976931348623157e308})", std::numeric_limits<double>::max()},
      {R"({"v":-9223372036854775808})", -9223372036854775808.0},
      {R"({"v":-9223372036854775809})", -9223372036854775808.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = read_record(c.body, *probe(Schema::f64()), Trailing::kForbid);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->items()[0].f64(), c.want);
    // The comparison above treats 0.0 and -0.0 as equal, so the sign is checked by itself.
    EXPECT_EQ(std::signbit(r->items()[0].f64()), std::signbit(c.want));
  }
  // 1e-60 is an ordinary double but lies below the smallest denormal float, about 1e-45, so it
  // becomes 0 in a float field.
  auto tiny = read_record(R"({"v":1e-60})", *probe(Schema::f32()), Trailing::kForbid);
  ASSERT_TRUE(tiny.has_value());
  EXPECT_EQ(tiny->items()[0].f32(), 0.0f);
  // The range that matters is that of a double, whatever the field's kind: -1000e306 is -1e309 and
  // is refused for f32 too, while 1e39 is accepted there as infinity. This check comes before the
  // type check, so 1e400 in a boolean field is a syntax failure and not a wrong type.
  expect_refusals(
      {
          {R"({"v":1.8e308})", probe(Schema::f64()), Kind::kSyntax,
           "v: number out of range at line 1 column 12"},
          {R"({"v":-1000e306})", probe(Schema::f32()), Kind::kSyntax,
           "v: number out of range at line 1 column 14"},
          // A read value that is not a number is named, however large it is.
          {R"({"v":1e400})", probe(Schema::boolean()), Kind::kSyntax,
           "v: number out of range at line 1 column 10"},
          {R"({"v":-9223372036854775809})", probe(Schema::i32()), Kind::kData,
           "v: invalid type: floating point `-9.223372036854776e18`, expected i32 at line 1 column 25"},
      },
      Trailing::kForbid);
}

TEST(RecordReader, NestingIsBounded) {
  // Puts `depth` arrays inside each other under an unknown key, so the limit is tested on the
  // skipping path. The known field behind them shows that reading goes on correctly afterwards.
  const auto nested = [](std::size_t depth) {
    return R"({"x":)" + std::string(depth, '[') + std::string(depth, ']') + R"(,"model_id":"m"})";
  };
  // With the record's own brace, 10,000 brackets are open at most.
  auto deepest = read_record(nested(9999), *model_id_req(), Trailing::kForbid);
  ASSERT_TRUE(deepest.has_value()) << deepest.error().message;
  // One bracket more than the limit allows. `{"x":` takes 5 columns and the 10,000 opening
  // brackets follow, so the last of them stands at column 10005, and the refusal comes there,
  // before any closing bracket is read.
  auto r = read_record(nested(10000), *model_id_req(), Trailing::kForbid);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, Kind::kSyntax);
  EXPECT_EQ(r.error().message, "x: recursion limit exceeded at line 1 column 10005");
}

}  // namespace
}  // namespace quillon::core
