// Decoding the page's arguments and encoding results, on a small object of
// the test's own (so failing and record-returning operations can be shown).
#include "bridge/typed_handler.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engine/records.h"

namespace velmorin::bridge {
namespace {

using nlohmann::json;

// Methods covering the handler shapes: a Result-returning lookup, a void method over four
// parameter types, a const method, and a string taken by value. The log records which calls
// actually ran.
struct Calls {
  std::vector<std::string> log;

  Result<DownloadMetadata> Lookup(const std::string& code) {
    log.push_back("Lookup " + code);
    // The error's message has to reach the caller unchanged as the rejection's text.
    if (code == "bad") return NotFoundError("Ungültiger Code oder Datei nicht gefunden");
    return DownloadMetadata{"bericht.pdf", 1536, false, "1.5 KB"};
  }
  void Mixed(const std::string& s, bool b, int64_t n, double d) {
    log.push_back("Mixed " + s + " " + (b ? "true" : "false") + " " + std::to_string(n) + " " +
                  std::to_string(d));
  }
  int64_t Count() const { return 42; }
  std::string Echo(std::string s) { return s; }
};

TEST(TypedHandlerTest, ResultErrorsRejectWithExactlyTheirText) {
  Calls calls;
  // Bind pairs the member with a name, which begins every refusal text.
  Handler<Calls> lookup = Bind("Lookup", &Calls::Lookup);

  Outcome ok = lookup(calls, json::parse(R"(["good"])"));
  EXPECT_TRUE(ok.ok);
  // The record is encoded as an object with keys in field order, compared as exact text.
  EXPECT_EQ(ok.json,
            R"({"filename":"bericht.pdf","size":1536,"is_dir":false,"size_str":"1.5 KB"})");

  Outcome failed = lookup(calls, json::parse(R"(["bad"])"));
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(json::parse(failed.json), "Ungültiger Code oder Datei nicht gefunden");
  EXPECT_EQ(calls.log, (std::vector<std::string>{"Lookup good", "Lookup bad"}));
}

TEST(TypedHandlerTest, DecodesEachParameterTypeStrictly) {
  Calls calls;
  Handler<Calls> mixed = Bind("Mixed", &Calls::Mixed);
  Outcome ok = mixed(calls, json::parse(R"(["s", true, -7, 2.5])"));
  EXPECT_TRUE(ok.ok);
  // A void method answers JSON null.
  EXPECT_EQ(ok.json, "null");
  // The double is logged through std::to_string, hence 2.500000.
  EXPECT_EQ(calls.log, (std::vector<std::string>{"Mixed s true -7 2.500000"}));

  struct Case {
    const char* params;
    const char* error;
  };
  // No conversion between JSON types: 1.5 and 18446744073709551615, which exceeds int64, are both
  // refused as integers; a number is refused as a boolean; too few arguments and an object in
  // place of the array are refused.
  const Case refused[] = {
      {R"([1, true, 1, 1])", "Mixed: argument 1 must be a string, got number"},
      {R"(["s", "true", 1, 1])", "Mixed: argument 2 must be a boolean, got string"},
      {R"(["s", 1, 1, 1])", "Mixed: argument 2 must be a boolean, got number"},
      {R"(["s", true, 1.5, 1])", "Mixed: argument 3 must be an integer, got number"},
      {R"(["s", true, 18446744073709551615, 1])",
       "Mixed: argument 3 must be an integer, got number"},
      {R"(["s", true, 1, "1"])", "Mixed: argument 4 must be a number, got string"},
      {R"([null, true, 1, 1])", "Mixed: argument 1 must be a string, got null"},
      {R"([["s"], true, 1, 1])", "Mixed: argument 1 must be a string, got array"},
      {R"(["s", true, 1])", "Mixed: expected 4 arguments, got 3"},
      {R"([])", "Mixed: expected 4 arguments, got 0"},
      {R"({"0": "s"})", "Mixed: arguments must be a JSON array"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.params);
    Outcome out = mixed(calls, json::parse(c.params));
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(json::parse(out.json), c.error);
  }
  // Only the first, accepted call was logged, so no refused call reached the method.
  EXPECT_EQ(calls.log.size(), 1u);  // no refused call ran
}

TEST(TypedHandlerTest, EncodesPlainResultsAndArityOfOne) {
  Calls calls;
  // An int64 result is encoded as a bare number.
  EXPECT_EQ(Bind("Count", &Calls::Count)(calls, json::array()).json, "42");
  Outcome echo = Bind("Echo", &Calls::Echo)(calls, json::parse(R"(["a \"q\" ü"])"));
  // Quotes are escaped and the ü is kept as UTF-8 rather than as an escape.
  EXPECT_EQ(echo.json, R"("a \"q\" ü")");
  Outcome two = Bind("Echo", &Calls::Echo)(calls, json::parse(R"(["a", "b"])"));
  EXPECT_EQ(json::parse(two.json), "Echo: expected 1 argument, got 2");
  Outcome extra = Bind("Count", &Calls::Count)(calls, json::parse(R"([0])"));
  EXPECT_EQ(json::parse(extra.json), "Count: expected 0 arguments, got 1");
}

TEST(TypedHandlerTest, TextThatIsNotUtf8IsSentWithReplacementCharacters) {
  Calls calls;
  // A string parameter may come from elsewhere than the page; the result
  // must still be valid JSON.
  Handler<Calls> echo = Bind("Echo", &Calls::Echo);
  // Byte 0xff is not valid UTF-8, so the encoder writes U+FFFD in its place and the reply still
  // parses.
  Outcome out = echo(calls, json::array({std::string("name\xff.txt")}));
  EXPECT_TRUE(out.ok);
  EXPECT_EQ(json::parse(out.json), "name\uFFFD.txt");
}

}  // namespace
}  // namespace velmorin::bridge
