// The command line of velmorin-cli: what the user asked for, and the help.
//
//   velmorin-cli [--server URL] send PATH
//   velmorin-cli [--server URL] receive CODE [-o PATH] [--force]
//   velmorin-cli --help | --version
//
// Options may stand before or after the command and its argument; "--" ends
// the options, so a path that begins with "-" can follow it.
// Thread-safety: pure functions.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/status.h"

namespace velmorin::cli {

enum class Command { kHelp, kVersion, kSend, kReceive };

struct CliOptions {
  Command command = Command::kHelp;
  std::string path;                   // send: the file or folder
  std::string code;                   // receive: the pickup code as typed
  std::optional<std::string> output;  // receive: -o / --output
  bool force = false;                 // receive: --force
  std::optional<std::string> server;  // --server
};

// Parses the arguments after the program name. --help or --version anywhere
// wins over everything else, errors included. A usage error carries a
// message for the user (without the program name).
Result<CliOptions> ParseCommandLine(const std::vector<std::string>& args);

// The text printed by --help, with examples.
std::string HelpText();

}  // namespace velmorin::cli
