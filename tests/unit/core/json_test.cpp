#include "core/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vendaro::core::json {
namespace {

TEST(JsonParse, KeepsIntegersFloatsAndDuplicates) {
  auto v = parse(R"( {"a": 1, "b": -2, "c": 7.0, "a": 18446744073709551615} )");
  ASSERT_TRUE(v) << v.error().text();
  ASSERT_EQ(v->members.size(), 4u);
  EXPECT_EQ(v->members[0].second.type, Type::Unsigned);
  EXPECT_EQ(v->members[1].second.type, Type::Signed);
  EXPECT_EQ(v->members[2].second.type, Type::Float);
  EXPECT_EQ(v->members[3].second.u, std::numeric_limits<std::uint64_t>::max());
}

TEST(JsonParse, RefusesBadTexts) {
  for (const char* text :
       {"", "{", "{} x", "\xEF\xBB\xBF{}", "{\"a\":1,}", "\"\xff\"", "1e400", "[1,]", "nul"}) {
    auto v = parse(text);
    EXPECT_FALSE(v) << "accepted: [" << text << "]";
    if (!v) {
      EXPECT_NE(v.error().text().find(" at line "), std::string::npos) << v.error().text();
    }
  }
}

TEST(JsonParse, TrailingNulIsTrailingText) {
  auto v = parse(std::string_view("{}\n \0x", 6));
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().text(), "trailing characters at line 2 column 2");
  EXPECT_FALSE(parse(std::string_view("[1,\0]", 5)));
}

TEST(JsonParse, ReportsLineAndColumn) {
  auto v = parse("{\n  \"a\": tru\n}");
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().pos.line, 2u);
}

std::string nested(std::size_t depth, std::string_view open = "[", std::string_view close = "]") {
  std::string text;
  text.reserve(depth * (open.size() + close.size()));
  for (std::size_t i = 0; i < depth; ++i) text += open;
  for (std::size_t i = 0; i < depth; ++i) text += close;
  return text;
}

TEST(JsonParse, NestingLimitOf128) {
  EXPECT_TRUE(parse(nested(127)));
  auto arrays = parse(nested(128));
  ASSERT_FALSE(arrays);
  EXPECT_EQ(arrays.error().text(), "recursion limit exceeded at line 1 column 128");

  std::string objects;
  for (int i = 0; i < 200; ++i) objects += "{\"k\":";
  auto v = parse("\n" + objects);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().text(), "recursion limit exceeded at line 2 column 636");

  // Far beyond the limit (a file under 1 MB): refused, and nothing deep is ever built.
  auto deep = parse("{\"unknown\": " + nested(300000) + "}");
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message, "recursion limit exceeded");
}

TEST(JsonValue, DeepTreesAreDestroyedWithoutRecursion) {
  Value root;
  Value* at = &root;
  for (int i = 0; i < 1000000; ++i) {
    if (i % 2 == 0) {
      at->type = Type::Array;
      at = &at->items.emplace_back();
    } else {
      at->type = Type::Object;
      at = &at->members.emplace_back(Member{"k", Value{}}).second;
    }
  }
  Value moved = std::move(root);
  moved = Value{};
  EXPECT_EQ(moved.type, Type::Null);
}

TEST(JsonDescribe, SerdeWording) {
  struct Case {
    const char* text;
    const char* expected;
  } cases[] = {
      {"5", "invalid type: integer `5`, expected a string"},
      {"-1", "invalid type: integer `-1`, expected a string"},
      {"7.0", "invalid type: floating point `7.0`, expected a string"},
      {"0.5", "invalid type: floating point `0.5`, expected a string"},
      {"null", "invalid type: null, expected a string"},
      {"true", "invalid type: boolean `true`, expected a string"},
      {"[]", "invalid type: sequence, expected a string"},
      {"{}", "invalid type: map, expected a string"},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    ASSERT_TRUE(v);
    auto s = as_string(*v);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message, c.expected);
  }
  auto str = parse(R"("x\"y")");
  EXPECT_EQ(invalid_type(*str, "a boolean").message,
            R"(invalid type: string "x\"y", expected a boolean)");
}

TEST(JsonScalars, IntegerRanges) {
  auto neg = parse("-1");
  EXPECT_EQ(as_u16(*neg).error().message, "invalid value: integer `-1`, expected u16");
  auto big = parse("65536");
  EXPECT_EQ(as_u16(*big).error().message, "invalid value: integer `65536`, expected u16");
  EXPECT_EQ(*as_u32(*big), 65536u);
  auto frac = parse("7.0");
  EXPECT_EQ(as_u64(*frac).error().message, "invalid type: floating point `7.0`, expected u64");
  auto i = parse("3");
  EXPECT_EQ(*as_f32(*i), 3.0f);
}

TEST(JsonRecord, ObjectAndArrayForms) {
  const std::string_view fields[] = {"x", "y"};
  double x = 0, y = 0;
  auto decode = [&](const Value& v) {
    return decode_record(
        v, "CanvasPosition", fields,
        [&](std::size_t i, const Value& fv) -> Result<void> {
          auto d = as_f64(fv);
          if (!d) return tl::unexpected(d.error());
          (i == 0 ? x : y) = *d;
          return {};
        },
        0b11, 2);
  };
  EXPECT_TRUE(decode(*parse(R"({"y": 2, "x": 1.5, "z": [1]})")));
  EXPECT_EQ(x, 1.5);
  EXPECT_EQ(y, 2);
  EXPECT_EQ(decode(*parse(R"({"x": 1})")).error().message, "missing field `y`");
  EXPECT_EQ(decode(*parse(R"({"x": 1, "x": 2, "y": 3})")).error().message, "duplicate field `x`");
  EXPECT_TRUE(decode(*parse("[3, 4]")));
  EXPECT_EQ(x, 3);
  EXPECT_EQ(decode(*parse("[1, 2, 3]")).error().message,
            "invalid length 3, expected fewer elements in array");
  EXPECT_EQ(decode(*parse("\"a\"")).error().message,
            "invalid type: string \"a\", expected struct CanvasPosition");
}

TEST(JsonFormat, FloatsAtTheirPrecision) {
  struct F32 {
    float v;
    const char* text;
  } f32s[] = {{0.1f, "0.1"},
              {1.0f, "1.0"},
              {0.5f, "0.5"},
              {120.0f, "120.0"},
              {-2.0f, "-2.0"},
              {1e20f, "1e20"},
              {1.5e-7f, "1.5e-7"},
              {0.0f, "0.0"},
              {1234567.0f, "1234567.0"},
              {3.4028235e38f, "3.4028235e38"}};
  for (const auto& c : f32s) EXPECT_EQ(format_f32(c.v), c.text);
  struct F64 {
    double v;
    const char* text;
  } f64s[] = {
      {0.1, "0.1"},       {120, "120.0"},       {1e16, "1e16"}, {1e15, "1000000000000000.0"},
      {0.0001, "0.0001"}, {0.00001, "0.00001"}, {1e-7, "1e-7"}, {-3.25, "-3.25"}};
  for (const auto& c : f64s) EXPECT_EQ(format_f64(c.v), c.text);
}

TEST(JsonWriter, CompactAndPretty) {
  auto build = [](Writer& w) {
    w.begin_object()
        .key("a")
        .begin_array()
        .end_array()
        .key("b")
        .begin_array()
        .u64(1)
        .string("x\n")
        .end_array()
        .key("c")
        .begin_object()
        .end_object()
        .key("d")
        .f32(std::nanf(""))
        .end_object();
  };
  Writer compact;
  build(compact);
  EXPECT_EQ(compact.str(), R"({"a":[],"b":[1,"x\n"],"c":{},"d":null})");
  Writer pretty(true);
  build(pretty);
  EXPECT_EQ(pretty.str(),
            "{\n  \"a\": [],\n  \"b\": [\n    1,\n    \"x\\n\"\n  ],\n  \"c\": {},\n"
            "  \"d\": null\n}");
  EXPECT_EQ(quote_string(std::string("\x01\x7f", 2)), "\"\\u0001\x7f\"");
}

}  // namespace
}  // namespace vendaro::core::json
