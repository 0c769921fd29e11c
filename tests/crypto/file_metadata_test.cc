/*
 * Pins down the JSON form of FileMetadata. MarshalFileMetadata writes compact JSON with a fixed
 * key order and its own escaping. ParseFileMetadata accepts any JSON object whose known fields
 * have the right types. Case tables compare exact output strings, accepted inputs and refused
 * inputs, and a round-trip test checks that parsing the marshalled form returns the same metadata
 * unless invalid UTF-8 had to be replaced.
 */
#include "crypto/file_metadata.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace velmorin {
namespace {

using namespace std::string_literals;

// Extremes of the int64 size field, both of which must write and parse without loss.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

TEST(MarshalFileMetadataTest, WritesCompactJsonWithItsEscapes) {
  struct Case {
    FileMetadata metadata;
    std::string json;
  };
  const Case cases[] = {
      {{"a.txt", 12, false}, R"({"filename":"a.txt","size":12,"is_dir":false})"},
      {{"", 0, true}, R"({"filename":"","size":0,"is_dir":true})"},
      {{"x", -1, false}, R"({"filename":"x","size":-1,"is_dir":false})"},
      {{"x", kMax, false}, R"({"filename":"x","size":9223372036854775807,"is_dir":false})"},
      {{"x", kMin, false}, R"({"filename":"x","size":-9223372036854775808,"is_dir":false})"},
      {{R"(<a>&"b"\c/)", 1, false},
       R"({"filename":"\u003ca\u003e\u0026\"b\"\\c/","size":1,"is_dir":false})"},
      {{"\b\t\n\f\r", 1, false}, R"({"filename":"\b\t\n\f\r","size":1,"is_dir":false})"},
      {{"\x01\x1f\x0b\x7f"s + '\0', 1, false},
       "{\"filename\":\"\\u0001\\u001f\\u000b\x7f\\u0000\",\"size\":1,\"is_dir\":false}"},
      {{"x\u2028y\u2029z", 1, false}, R"({"filename":"x\u2028y\u2029z","size":1,"is_dir":false})"},
      {{"Grüße 日本 😀.zip", 1, true}, R"({"filename":"Grüße 日本 😀.zip","size":1,"is_dir":true})"},
      // Each byte outside valid UTF-8 becomes one U+FFFD: a stray byte, an
      // overlong '/', an encoded surrogate, a sequence cut off at the end.
      {{"a\xff"
        "b",
        1, false},
       "{\"filename\":\"a\uFFFD"
       "b\",\"size\":1,\"is_dir\":false}"},
      {{"\xc0\xaf", 1, false}, "{\"filename\":\"\uFFFD\uFFFD\",\"size\":1,\"is_dir\":false}"},
      {{"\xed\xa0\x80", 1, false},
       "{\"filename\":\"\uFFFD\uFFFD\uFFFD\",\"size\":1,\"is_dir\":false}"},
      {{"z\xe2\x82", 1, false}, "{\"filename\":\"z\uFFFD\uFFFD\",\"size\":1,\"is_dir\":false}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(MarshalFileMetadata(c.metadata), c.json);
  }
}

TEST(ParseFileMetadataTest, AcceptsAnyObjectWithFieldsOfTheRightType) {
  struct Case {
    std::string json;
    FileMetadata expected;
  };
  const Case cases[] = {
      {R"({"filename":"a.txt","size":12,"is_dir":true})", {"a.txt", 12, true}},
      {R"({})", {"", 0, false}},
      {R"({"is_dir":true,"size":5})", {"", 5, true}},
      {R"( {"size": 7, "extra": [1, {"x": null}], "filename": "b"} )", {"b", 7, false}},
      {R"({"filename":"\u003c\u00fc\ud83d\ude00\n"})", {"<ü😀\n", 0, false}},
      {R"({"size":9223372036854775807})", {"", kMax, false}},
      {R"({"size":-9223372036854775808})", {"", kMin, false}},
      {R"({"size":1,"size":2})", {"", 2, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    std::optional<FileMetadata> parsed = ParseFileMetadata(c.json);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(*parsed, c.expected);
  }
}

TEST(ParseFileMetadataTest, RefusesMalformedJsonWrongTypesAndTrailingData) {
  // Refused inputs: anything other than one object, unterminated objects or ones with a trailing
  // comma, sizes given as strings, fractions or exponents or one past the int64 range, null or
  // wrongly typed fields, data after the object, and a raw invalid UTF-8 byte inside a string.
  const std::string cases[] = {
      "",
      "null",
      "[]",
      R"("filename")",
      R"({"filename":"a")",
      R"({"filename":"a",})",
      R"({"size":"12"})",
      R"({"size":1.5})",
      R"({"size":1e3})",
      R"({"size":9223372036854775808})",
      R"({"size":-9223372036854775809})",
      R"({"filename":5})",
      R"({"filename":null})",
      R"({"is_dir":1})",
      R"({"is_dir":"true"})",
      R"({}x)",
      R"({}{})",
      "{\"filename\":\"\xff\"}",
  };
  for (const std::string& json : cases) {
    SCOPED_TRACE(json);
    EXPECT_FALSE(ParseFileMetadata(json).has_value());
  }
}

TEST(FileMetadataJsonTest, RoundTripsNamesAndReplacesInvalidBytes) {
  const FileMetadata names[] = {
      {"Bericht <Q3> & \"final\"\n\\v2.pdf", 123456789, false},
      {"\u2028\u2029\x01\t ordner", 0, true},
      {std::string(1000, '&'), kMax, false},
  };
  for (const FileMetadata& m : names) {
    SCOPED_TRACE(m.Filename);
    // Parsing gives back exactly what was marshalled for escaped names, control characters and a
    // long name with the largest size.
    EXPECT_EQ(ParseFileMetadata(MarshalFileMetadata(m)), m);
  }
  // Invalid bytes do not round-trip: marshalling turns each into U+FFFD, so the parsed name
  // differs from the input.
  EXPECT_EQ(ParseFileMetadata(MarshalFileMetadata({"a\xff\xfe.txt", 1, false}))->Filename,
            "a\uFFFD\uFFFD.txt");
}

}  // namespace
}  // namespace velmorin
