#include "core/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quillon::core {
namespace {

TEST(Json, F32ShortestForm) {
  struct Case {
    float value;
    const char* written;
  };
  const float inf = std::numeric_limits<float>::infinity();
  const Case cases[] = {
      {0.6f, "0.6"},
      {0.9f, "0.9"},
      {0.1f, "0.1"},
      {1.0f, "1.0"},
      {5.0f, "5.0"},
      {-2.5f, "-2.5"},
      {0.0f, "0.0"},
      {3.4028235e38f, "3.4028235e+38"},
      {1e-45f, "1e-45"},  // the smallest denormal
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
  EXPECT_EQ(f32_shortest(0.6f), 0.6);
  // The trap the helper exists for: a float stored as it is widens.
  EXPECT_EQ(dump_compact(Json(0.6f)), "0.6000000238418579");
}

TEST(Json, NumbersAndOptionals) {
  EXPECT_EQ(dump_compact(f64_json(40.0)), "40.0");
  EXPECT_EQ(dump_compact(f64_json(12.3)), "12.3");
  EXPECT_EQ(dump_compact(f64_json(std::nan(""))), "null");
  EXPECT_EQ(dump_compact(f64_json<OrderedJson>(-std::numeric_limits<double>::infinity())), "null");
  EXPECT_EQ(dump_compact(Json(std::uint32_t{4294967295u})), "4294967295");
  EXPECT_EQ(dump_compact(Json(-1)), "-1");
  EXPECT_EQ(dump_compact(optional_json(std::nullopt)), "null");
  EXPECT_EQ(dump_compact(optional_json<OrderedJson>(std::string("done"))), "\"done\"");
}

TEST(Json, EscapesOnlyWhatJsonRequires) {
  Json j = std::string("C:\\models/a\"b\xC3\xA9\t\x01\x7F");
  EXPECT_EQ(dump_compact(j), "\"C:\\\\models/a\\\"b\xC3\xA9\\t\\u0001\x7F\"");
  // Text that is not UTF-8 is written with U+FFFD instead of throwing.
  Json bad = std::string("a\xFF" "b");
  EXPECT_EQ(dump_compact(bad), "\"a\xEF\xBF\xBD" "b\"");
  EXPECT_EQ(dump_pretty(bad), "\"a\xEF\xBF\xBD" "b\"");
}

TEST(Json, KeyOrders) {
  Json sorted = Json::object();
  sorted["b"] = 1;
  sorted["a"] = 2;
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
  EXPECT_EQ(error_envelope("bad \"x\"\n"), R"({"error":"bad \"x\"\n","ok":false})");
}

}  // namespace
}  // namespace quillon::core
