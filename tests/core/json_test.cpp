/*
 * Pins down the exact text of the JSON output, byte for byte, for both the key-sorted Json and the
 * insertion-ordered OrderedJson. Numbers go through f32_json and f64_json into a JSON value, which
 * dump_compact or dump_pretty then writes in the shortest form that reads back the same. Apart
 * from floats, the layout and the escaping are compared with nlohmann's own writer as the
 * reference. JsonWriter is tested separately, since it appends text directly to a string without
 * building a value first.
 */
#include "core/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <optional>
#include <random>
#include <string>

namespace quillon::core {
namespace {

TEST(Json, F32ShortestForm) {
  struct Case {
    float value;
    const char* written;
  };
  const float inf = std::numeric_limits<float>::infinity();
  // A whole number keeps a `.0`, so it still reads as a float, and values that are not finite
  // become null because JSON has no text for them. Small values change notation between 1e-5,
  // written out as 0.00001, and 1e-7. Floats near 123456792 lie 8 apart, so 123456790 is closer to
  // it than to any neighbour and reads back as the same float.
  const Case cases[] = {
      {0.6f, "0.6"},
      {0.9f, "0.9"},
      {0.1f, "0.1"},
      {1.0f, "1.0"},
      {5.0f, "5.0"},
      {-2.5f, "-2.5"},
      {0.0f, "0.0"},
      {3.4028235e38f, "3.4028235e38"},
      {1e-45f, "1e-45"},  // the smallest denormal
      // nlohmann's own writer gives 1.1872044999999999e+20 and 4.5107244999999996e+19.
      {1.1872045e20f, "1.1872045e20"},
      {4.5107245e19f, "4.5107245e19"},
      {1e-5f, "0.00001"},
      {1e-7f, "1e-7"},
      {123456792.0f, "123456790.0"},  // fewest digits, not the exact integer
      {16777216.0f, "16777216.0"},
      {std::nanf(""), "null"},
      {inf, "null"},
      {-inf, "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written);
    EXPECT_EQ(dump_compact(f32_json(c.value)), c.written);
    EXPECT_EQ(dump_compact(f32_json<OrderedJson>(c.value)), c.written);
    if (std::isfinite(c.value)) {
      EXPECT_EQ(static_cast<float>(f32_shortest(c.value)), c.value);  // reads back the same
    }
  }
  // The result is the double nearest to 0.6, not the float's own value widened to double.
  EXPECT_EQ(f32_shortest(0.6f), 0.6);
  // The trap the helper exists for: a float stored as it is widens.
  EXPECT_EQ(dump_compact(Json(0.6f)), "0.6000000238418579");
}

TEST(Json, NumbersAndOptionals) {
  EXPECT_EQ(dump_compact(f64_json(40.0)), "40.0");
  EXPECT_EQ(dump_compact(f64_json(12.3)), "12.3");
  EXPECT_EQ(dump_compact(f64_json(std::nan(""))), "null");
  EXPECT_EQ(dump_compact(f64_json<OrderedJson>(-std::numeric_limits<double>::infinity())), "null");
  // The largest 32-bit value must stay unsigned; as a signed 32-bit number it would come out as
  // -1.
  EXPECT_EQ(dump_compact(Json(std::uint32_t{4294967295u})), "4294967295");
  EXPECT_EQ(dump_compact(Json(-1)), "-1");
  EXPECT_EQ(dump_compact(optional_json(std::nullopt)), "null");
  EXPECT_EQ(dump_compact(optional_json<OrderedJson>(std::string("done"))), "\"done\"");
}

TEST(Json, DoublesInTheirShortestForm) {
  struct Case {
    double value;
    const char* written;
  };
  // The plain form holds up to 1234567890123456.0 and gives way to an exponent at 1e16; at the
  // small end 1e-5 is still plain and 1.5e-7 is not. The sum 0.1 + 0.2 is a different double from
  // 0.3, so it needs all 17 digits.
  const Case cases[] = {
      // nlohmann's own writer gives 423050.83074944903 and 2.2448710335019179e+279.
      {423050.830749449, "423050.830749449"},
      {2.244871033501918e279, "2.244871033501918e279"},
      {-4.328518211427887e-249, "-4.328518211427887e-249"},
      {0.1 + 0.2, "0.30000000000000004"},
      {-0.0, "-0.0"},
      {1e15, "1000000000000000.0"},
      {1234567890123456.0, "1234567890123456.0"},
      {1e16, "1e16"},
      {1e300, "1e300"},
      {0.001, "0.001"},
      {1e-5, "0.00001"},
      {1.5e-7, "1.5e-7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written);
    EXPECT_EQ(float_text(c.value), c.written);
    EXPECT_EQ(dump_compact(f64_json(c.value)), c.written);
    // This comparison treats -0.0 and 0.0 as equal, so the sign of zero is checked by the text
    // comparisons above.
    EXPECT_EQ(std::strtod(c.written, nullptr), c.value);
  }
  // Inside containers, in both forms.
  OrderedJson j = OrderedJson::object();
  j["tps"] = f64_json<OrderedJson>(423050.830749449);
  // The 2.5 goes in as a plain double, without f64_json, and is still written in the shortest
  // form. The f32 value keeps its float digits because it was converted before it was stored.
  j["list"] = OrderedJson::array({f32_json<OrderedJson>(1.1872045e20f), 2.5});
  EXPECT_EQ(dump_compact(j), R"({"tps":423050.830749449,"list":[1.1872045e20,2.5]})");
  EXPECT_EQ(dump_pretty(j),
            "{\n  \"tps\": 423050.830749449,\n  \"list\": [\n    1.1872045e20,\n    2.5\n  ]\n}");
}

TEST(Json, LayoutMatchesTheLibrarysOwnWriterWithoutFloats) {
  // Everything but floats is laid out exactly as nlohmann lays it out.
  const Json j = Json::parse(R"({"a":[],"b":{},"c":[1,[2,[]],{"d":null,"e":{"f":"x\u0001\"/"}}],)"
                             R"("g":-7,"h":true,"i":"\u00e9","k":[{}]})");
  EXPECT_EQ(dump_compact(j), j.dump());
  EXPECT_EQ(dump_pretty(j), j.dump(2));
  const OrderedJson o = OrderedJson::parse(R"({"z":[[],{"y":[1,2]}],"a":{}})");
  EXPECT_EQ(dump_compact(o), o.dump());
  EXPECT_EQ(dump_pretty(o), o.dump(2));
  EXPECT_EQ(dump_pretty(Json::object()), "{}");
  EXPECT_EQ(dump_compact(Json("k")), "\"k\"");
}

TEST(Json, EscapesOnlyWhatJsonRequires) {
  Json j = std::string("C:\\models/a\"b\xC3\xA9\t\x01\x7F");
  EXPECT_EQ(dump_compact(j), "\"C:\\\\models/a\\\"b\xC3\xA9\\t\\u0001\x7F\"");
  // Text that is not UTF-8 is written with U+FFFD instead of throwing.
  Json bad = std::string("a\xFF" "b");
  EXPECT_EQ(dump_compact(bad), "\"a\xEF\xBF\xBD" "b\"");
  EXPECT_EQ(dump_pretty(bad), "\"a\xEF\xBF\xBD" "b\"");
  Json keyed = Json::object();
  keyed["k\xFF"] = std::string("\"");
  EXPECT_EQ(dump_compact(keyed), "{\"k\xEF\xBF\xBD\":\"\\\"\"}");
}

TEST(Json, KeyOrders) {
  Json sorted = Json::object();
  sorted["b"] = 1;
  sorted["a"] = 2;
  // Sorting goes by byte value, which puts the upper-case `C` before `a`.
  sorted["C"] = 3;
  EXPECT_EQ(dump_compact(sorted), R"({"C":3,"a":2,"b":1})");
  OrderedJson declared = OrderedJson::object();
  declared["b"] = 1;
  declared["a"] = 2;
  EXPECT_EQ(dump_compact(declared), R"({"b":1,"a":2})");
}

TEST(Json, PrettyForm) {
  OrderedJson j = OrderedJson::object();
  j["running"] = false;
  j["plan"] = OrderedJson::array();
  j["logs"] = OrderedJson::array({OrderedJson::object({{"step", 1}, {"tps", nullptr}})});
  j["files"] = OrderedJson::array({"a.txt", "b/c.txt"});
  j["meta"] = OrderedJson::object();
  EXPECT_EQ(dump_pretty(j),
            "{\n"
            "  \"running\": false,\n"
            "  \"plan\": [],\n"
            "  \"logs\": [\n"
            "    {\n"
            "      \"step\": 1,\n"
            "      \"tps\": null\n"
            "    }\n"
            "  ],\n"
            "  \"files\": [\n"
            "    \"a.txt\",\n"
            "    \"b/c.txt\"\n"
            "  ],\n"
            "  \"meta\": {}\n"
            "}");
  EXPECT_EQ(dump_pretty(Json::array()), "[]");
}

TEST(Json, Envelopes) {
  EXPECT_EQ(ok_envelope(), R"({"ok":true})");
  EXPECT_EQ(error_envelope("No model loaded"), R"({"error":"No model loaded","ok":false})");
  // The expected text is a raw string, so its `\n` is a backslash and a letter: the line break in
  // the message has to come out escaped.
  EXPECT_EQ(error_envelope("bad \"x\"\n"), R"({"error":"bad \"x\"\n","ok":false})");
}

TEST(Json, TextsAreWrittenAsTheLibraryWritesThem) {
  // Any bytes, valid UTF-8 or not: the same text as nlohmann's own writer
  // with its replacement of bad bytes, which is the U+FFFD rule we promise.
  std::mt19937 rng(20261219);
  // Some pieces are the cut-off start of another, such as \xC3 from \xC3\xA9. Joined at random,
  // they may be completed or broken by what follows. The NUL needs the length constructor, as a
  // plain literal would give an empty string.
  const std::string pieces[] = {"a", "\"", "\\", "\x01", "\x1f", "\x7f", "/", "\xC3\xA9", "\xE2\x82\xAC",
                                "\xF0\x9F\x98\x80", "\xC3", "\xE2\x82", "\xF0\x9F\x98", "\x80", "\xBF",
                                "\xC0\xAF", "\xE0\x80\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xFF",
                                "\xF5", "\n", "\t", std::string(1, '\0'), "0123456789abcdef"};
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const int n = static_cast<int>(rng() % 12);
    for (int k = 0; k < n; ++k) {
      // About one addition in four is a random byte, to reach combinations the list does not hold.
      // With n = 0 the text is empty.
      if (rng() % 4 == 0) {
        text.push_back(static_cast<char>(rng() % 256));
      } else {
        text += pieces[rng() % std::size(pieces)];
      }
    }
    SCOPED_TRACE(testing::PrintToString(text));
    std::string written;
    append_json_string(written, text);
    // The -1 asks for the compact form and `false` leaves non-ASCII text unescaped.
    ASSERT_EQ(written, Json(text).dump(-1, ' ', false, Json::error_handler_t::replace));
  }
}

TEST(Json, TheWriterLaysOutWhatItIsGiven) {
  // Both styles get the same calls, so commas, line breaks and indentation must come from the
  // writer itself. Within an object a value follows its key, through member() or a separate key();
  // within an array it stands alone.
  const auto write = [](JsonWriter::Style style) {
    std::string out = "x";  // appends
    JsonWriter w(out, style);
    w.begin_object();
    w.member("name", std::string("q"));
    w.member("count", std::uint64_t{18446744073709551615u});
    w.member("delta", -3);
    w.member("on", true);
    w.member("missing", std::optional<std::string>());
    w.key("ratio");
    w.f32(0.6f);
    w.key("speed");
    w.optional_f64(std::nullopt);
    w.key("empty");
    w.begin_array();
    w.end_array();
    w.key("items");
    w.begin_array();
    w.f64(2.0);
    w.begin_object();
    w.end_object();
    // Raw text is inserted as given: the pretty output below still has it on one line, without
    // inner spaces.
    w.raw_value(R"({"ok":true})");
    w.end_array();
    w.end_object();
    return out;
  };
  EXPECT_EQ(write(JsonWriter::Style::kCompact),
            R"(x{"name":"q","count":18446744073709551615,"delta":-3,"on":true,"missing":null,)"
            R"("ratio":0.6,"speed":null,"empty":[],"items":[2.0,{},{"ok":true}]})");
  EXPECT_EQ(write(JsonWriter::Style::kPretty),
            "x{\n"
            "  \"name\": \"q\",\n"
            "  \"count\": 18446744073709551615,\n"
            "  \"delta\": -3,\n"
            "  \"on\": true,\n"
            "  \"missing\": null,\n"
            "  \"ratio\": 0.6,\n"
            "  \"speed\": null,\n"
            "  \"empty\": [],\n"
            "  \"items\": [\n"
            "    2.0,\n"
            "    {},\n"
            "    {\"ok\":true}\n"
            "  ]\n"
            "}");
}

}  // namespace
}  // namespace quillon::core
