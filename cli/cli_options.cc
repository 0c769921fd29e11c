/*
 * Turns the arguments after the program name into CliOptions, or into an InvalidArgumentError
 * carrying a message for the user. A first pass looks only for help or version. A second pass
 * splits options from positional words, and options may sit anywhere. The first word is then
 * checked as the command, with the number of words and the options it allows. The server address's
 * scheme is checked last.
 */
#include "cli/cli_options.h"

#include <algorithm>
#include <cctype>

namespace velmorin::cli {

namespace {

bool StartsWithNoCase(const std::string& text, const std::string& prefix) {
  if (text.size() < prefix.size()) return false;
  return std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) ==
           std::tolower(static_cast<unsigned char>(b));
  });
}

Status Usage(std::string message) { return InvalidArgumentError(std::move(message)); }

}  // namespace

Result<CliOptions> ParseCommandLine(const std::vector<std::string>& args) {
  // Stops at "--", so a "-h" after it is a path or code. Before it, help or version wins even over
  // errors: "bogus --help" returns kHelp.
  for (const std::string& arg : args) {
    if (arg == "--") break;
    if (arg == "-h" || arg == "--help") return CliOptions{.command = Command::kHelp};
    if (arg == "--version") return CliOptions{.command = Command::kVersion};
  }

  CliOptions options;
  std::vector<std::string> words;
  bool options_ended = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // An empty argument, a lone "-" and everything after "--" are words.
    if (options_ended || arg.empty() || arg[0] != '-' || arg == "-") {
      words.push_back(arg);
      continue;
    }
    if (arg == "--") {
      options_ended = true;
      continue;
    }
    // An option with a value: "--name VALUE", "--name=VALUE", "-o VALUE", "-oVALUE".
    auto value_of = [&](const std::string& long_name,
                        const std::string& short_name) -> std::optional<Result<std::string>> {
      if (arg == long_name || (!short_name.empty() && arg == short_name)) {
        if (i + 1 >= args.size()) return Result<std::string>(Usage(arg + " needs a value"));
        return Result<std::string>(args[++i]);
      }
      if (arg.starts_with(long_name + "="))
        return Result<std::string>(arg.substr(long_name.size() + 1));
      if (!short_name.empty() && arg.size() > short_name.size() && arg.starts_with(short_name) &&
          arg[1] != '-') {
        return Result<std::string>(arg.substr(short_name.size()));
      }
      return std::nullopt;
    };
    // An empty short name turns off the short forms. A repeated option overwrites the earlier
    // value, so the last one wins.
    if (auto server = value_of("--server", "")) {
      if (!server->ok()) return server->status();
      options.server = server->value();
      continue;
    }
    if (auto output = value_of("--output", "-o")) {
      if (!output->ok()) return output->status();
      options.output = output->value();
      continue;
    }
    // -f is only recognised on its own, so "-fo" is an unknown option.
    if (arg == "-f" || arg == "--force") {
      options.force = true;
      continue;
    }
    return Usage("unknown option '" + arg + "'");
  }

  // Options are already removed, so "receive -o out CODE" leaves the words "receive" and "CODE".
  if (words.empty()) return Usage("no command given");
  const std::string& command = words[0];
  if (command == "send") {
    options.command = Command::kSend;
    if (words.size() != 2) return Usage("send needs exactly one PATH");
    options.path = words[1];
    // An output that is present but empty still counts here.
    if (options.output || options.force) return Usage("-o and --force belong to receive");
  } else if (command == "receive") {
    options.command = Command::kReceive;
    if (words.size() != 2) return Usage("receive needs exactly one CODE");
    options.code = words[1];
    // Rejects an empty value given as "--output=" or "-o ''".
    if (options.output && options.output->empty()) return Usage("-o needs a non-empty PATH");
  } else {
    return Usage("unknown command '" + command + "'");
  }

  // Checked only after the command, so command errors are reported first. Only the scheme is
  // checked, and "--server=" fails here.
  if (options.server) {
    const std::string& url = *options.server;
    if (!StartsWithNoCase(url, "http://") && !StartsWithNoCase(url, "https://")) {
      return Usage("--server needs an http:// or https:// address, not '" + url + "'");
    }
  }
  return options;
}

std::string HelpText() {
  return R"(velmorin-cli: send a file or folder end-to-end encrypted, and receive it with its pickup code.

Usage:
  velmorin-cli [--server URL] send PATH
  velmorin-cli [--server URL] receive CODE [-o PATH] [--force]
  velmorin-cli --help | --version

send PATH
  Packs a folder into a ZIP archive (a file is taken as it is), encrypts it
  on this machine under a new 12-character pickup code and uploads it. The
  pickup code is printed alone on standard output before the upload starts
  (if it cannot be written, nothing is sent); it is valid only when the
  command exits with 0. Everything else goes to standard error. The server
  deletes the transfer after its first download or after 24 hours.

receive CODE
  Shows the name and size of what is waiting under CODE, then downloads and
  decrypts it. The saved file's path is printed on standard output. A folder
  arrives as the ZIP archive that was sent.
  -o, --output PATH  save as PATH; when PATH is a folder, save inside it.
                     Default: the current folder, under the sender's file
                     name (only its last path element, cleaned).
  -f, --force        overwrite an existing file (otherwise it is refused
                     before anything is downloaded).

Options:
  --server URL  the transfer server, e.g. https://transfer.example.org.
                Otherwise the same as the desktop program: the environment
                variable VELMORIN_SERVER, then "server.txt" beside the
                executable, then the built-in server.
  -h, --help    this text.
  --version     the program's version.

Progress bars (percentage, sizes, speed, time left) appear on standard error
when it is a terminal. Ctrl-C cancels a running transfer; no temporary or
partial file is left behind.

Exit status: 0 success, 1 failure, 130 cancelled by Ctrl-C (128 + the signal
number for SIGTERM and SIGHUP).

Examples:
  velmorin-cli send report.pdf
  velmorin-cli send ~/Pictures/holiday          (sent as holiday.zip)
  code=$(velmorin-cli send backup.tar.gz) && echo "pickup code: $code"
  velmorin-cli receive K7MPQ2XRT9HA
  velmorin-cli receive K7MPQ2XRT9HA -o ~/Downloads/
  velmorin-cli receive K7MPQ2XRT9HA -o report-copy.pdf --force
  velmorin-cli --server http://127.0.0.1:8765 send notes.txt
)";
}

}  // namespace velmorin::cli
