// PipeSink on POSIX systems: a reader that has gone fails the write and
// does not end the process, whatever it does with SIGPIPE.
#include "base/pipe_sink.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <string>

namespace velmorin {
namespace {

// Run in a child process of its own with SIGPIPE at its default action,
// which ends a process that writes into a pipe without a reader.
TEST(PipeSinkDeathTest, AReaderThatHasGoneFailsTheWriteAndKillsNothing) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::signal(SIGPIPE, SIG_DFL);
        int ends[2];
        if (::pipe(ends) != 0) std::_Exit(2);
        ::close(ends[0]);
        Result<std::unique_ptr<PipeSink>> sink = PipeSink::Create(UniqueFd(ends[1]));
        if (!sink.ok()) std::_Exit(3);
        const std::string data(1000, 'x');
        Status written =
            (*sink)->Write({reinterpret_cast<const uint8_t*>(data.data()), data.size()});
        std::_Exit(!written.ok() && written.code() == StatusCode::kIoError ? 0 : 4);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace velmorin
