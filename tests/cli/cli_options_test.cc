/*
 * Table-driven tests of ParseCommandLine and HelpText. Each table row is an argument list run
 * through the parser, with a bracketed copy of the arguments passed to SCOPED_TRACE so a failure
 * names its row. Accepted rows compare every field of the returned CliOptions. Refused rows only
 * check that the error message contains a given fragment, and the help test checks that fixed
 * snippets appear in the text.
 */
#include "cli/cli_options.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace velmorin::cli {
namespace {

// One accepted command line and the options it must yield. Fields the command does not use are
// expected empty, false or nullopt, as for the path of a receive.
struct Good {
  std::vector<std::string> args;
  Command command;
  std::string path;
  std::string code;
  std::optional<std::string> output;
  bool force;
  std::optional<std::string> server;
};

// The rows cover options before, between and after the words, values given as a separate argument,
// attached (-oout) or after "=", and "--" ending options. Help wins over an unknown command or
// extra words.
TEST(CliOptionsTest, AcceptsCommandsWithOptionsInAnyPosition) {
  const Good cases[] = {
      {{"send", "a.txt"}, Command::kSend, "a.txt", "", std::nullopt, false, std::nullopt},
      {{"--server", "http://h:1", "send", "dir/"},
       Command::kSend,
       "dir/",
       "",
       std::nullopt,
       false,
       "http://h:1"},
      {{"send", "f", "--server=HTTPS://h"},
       Command::kSend,
       "f",
       "",
       std::nullopt,
       false,
       "HTTPS://h"},
      {{"send", "--", "-dash-file"},
       Command::kSend,
       "-dash-file",
       "",
       std::nullopt,
       false,
       std::nullopt},
      {{"receive", "ABCDEFGHJKLM"},
       Command::kReceive,
       "",
       "ABCDEFGHJKLM",
       std::nullopt,
       false,
       std::nullopt},
      {{"receive", "-o", "out.bin", "CODE123"},
       Command::kReceive,
       "",
       "CODE123",
       "out.bin",
       false,
       std::nullopt},
      {{"receive", "CODE123", "-oout", "-f"},
       Command::kReceive,
       "",
       "CODE123",
       "out",
       true,
       std::nullopt},
      {{"receive", "CODE123", "--output=x/y", "--force"},
       Command::kReceive,
       "",
       "CODE123",
       "x/y",
       true,
       std::nullopt},
      {{"receive", "--output", "-", "CODE123"},
       Command::kReceive,
       "",
       "CODE123",
       "-",
       false,
       std::nullopt},
      // A code with blanks around it reaches the engine as typed; it trims.
      {{"receive", " CODE123 "},
       Command::kReceive,
       "",
       " CODE123 ",
       std::nullopt,
       false,
       std::nullopt},
      {{"send", "x", "--help"}, Command::kHelp, "", "", std::nullopt, false, std::nullopt},
      {{"bogus", "-h"}, Command::kHelp, "", "", std::nullopt, false, std::nullopt},
      {{"--version"}, Command::kVersion, "", "", std::nullopt, false, std::nullopt},
  };
  for (const Good& c : cases) {
    std::string joined;
    // Brackets show where each argument starts and ends, so blanks stay visible: {"receive", "
    // CODE123 "} traces as "[receive][ CODE123 ]".
    for (const auto& a : c.args) joined += "[" + a + "]";
    SCOPED_TRACE(joined);
    Result<CliOptions> got = ParseCommandLine(c.args);
    // A failed ASSERT returns from the whole test, so the rows after it are not run.
    ASSERT_TRUE(got.ok()) << got.status().message();
    EXPECT_EQ(got->command, c.command);
    EXPECT_EQ(got->path, c.path);
    EXPECT_EQ(got->code, c.code);
    EXPECT_EQ(got->output, c.output);
    EXPECT_EQ(got->force, c.force);
    EXPECT_EQ(got->server, c.server);
  }
}

TEST(CliOptionsTest, RefusesMalformedCommandLinesWithAReason) {
  // An empty fragment marks the one row that must parse instead.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{}, "no command"},
      {{"upload", "f"}, "unknown command 'upload'"},
      {{"send"}, "exactly one PATH"},
      {{"send", "a", "b"}, "exactly one PATH"},
      {{"receive"}, "exactly one CODE"},
      {{"send", "a", "-o", "x"}, "belong to receive"},
      {{"send", "a", "--force"}, "belong to receive"},
      {{"receive", "CODE123", "-o"}, "-o needs a value"},
      {{"receive", "CODE123", "--output="}, "non-empty PATH"},
      {{"send", "f", "--server"}, "--server needs a value"},
      {{"send", "f", "--server", "ftp://h"}, "http:// or https://"},
      {{"send", "f", "--server", "127.0.0.1:8765"}, "http:// or https://"},
      {{"send", "f", "--verbose"}, "unknown option '--verbose'"},
      // After "--" even --help is a word.
      {{"send", "--", "--help"}, ""},
  };
  for (const auto& [args, reason] : cases) {
    std::string joined;
    for (const auto& a : args) joined += "[" + a + "]";
    SCOPED_TRACE(joined);
    Result<CliOptions> got = ParseCommandLine(args);
    // Only the "--" row reaches here; it must yield a send whose path is the literal "--help".
    if (reason.empty()) {
      ASSERT_TRUE(got.ok());
      EXPECT_EQ(got->command, Command::kSend);
      EXPECT_EQ(got->path, "--help");
      continue;
    }
    ASSERT_FALSE(got.ok());
    // Only containment is checked, so the message may say more around the fragment, and the full
    // message is printed when it is missing.
    EXPECT_NE(got.status().message().find(reason), std::string::npos) << got.status().message();
  }
}

TEST(CliOptionsTest, HelpShowsBothCommandsWithExamples) {
  const std::string help = HelpText();
  // Only presence is checked, not order or count, so each part may appear anywhere in the text.
  for (const char* part : {"send PATH", "receive CODE", "--force", "--server URL",
                           "Examples:", "velmorin-cli receive K7MPQ2XRT9HA -o", "130"}) {
    EXPECT_NE(help.find(part), std::string::npos) << part;
  }
}

}  // namespace
}  // namespace velmorin::cli
