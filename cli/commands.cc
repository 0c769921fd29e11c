#include "cli/commands.h"

#include "base/file_info.h"
#include "base/system_error.h"
#include "cli/pickup_code.h"
#include "cli/result_messages.h"
#include "cli/save_target.h"
#include "engine/safe_file_name.h"

namespace velmorin::cli {

namespace {

constexpr char kProgramName[] = "velmorin-cli";

void PrintOutcome(Console& console, const TransferOutcome& outcome) {
  console.err << ForTerminal(EnglishMessage(outcome)) << "\n";
  console.err.flush();
}

int Fail(Console& console, const std::string& message) {
  console.err << kProgramName << ": " << ForTerminal(message) << "\n";
  console.err.flush();
  return FailureStatus(console);
}

// Writes `line` to standard output and flushes it; false when it did not
// get there (a full disk, a reader that has gone: SIGPIPE is ignored).
bool WriteLine(Console& console, const std::string& line) {
  console.out << line << "\n";
  console.out.flush();
  return static_cast<bool>(console.out);
}

}  // namespace

int FailureStatus(const Console& console) {
  const int signal_number = console.interrupted ? console.interrupted() : 0;
  return signal_number != 0 ? 128 + signal_number : kExitFailure;
}

int RunSend(App& app, const CliOptions& options, Console& console) {
  if (Result<FileInfo> info = GetFileInfo(options.path, /*follow_links=*/true); !info.ok()) {
    return Fail(console, "cannot read '" + options.path + "': " + SystemText(info.status()));
  }
  Result<std::string> code = GeneratePickupCode();
  if (!code.ok()) return Fail(console, code.status().message());

  // The code is the only way to the transfer: it is delivered before
  // anything is uploaded, and a send whose code cannot be written stops here.
  if (!WriteLine(console, *code)) {
    return Fail(console, "cannot write the pickup code to standard output; nothing was sent");
  }
  const TransferOutcome sent = app.Upload(options.path, *code);
  console.progress.Finish();
  PrintOutcome(console, sent);
  if (!sent.succeeded()) return FailureStatus(console);
  return kExitSuccess;
}

int RunReceive(App& app, const CliOptions& options, Console& console) {
  const PreviewOutcome preview = app.Preview(options.code);
  if (!preview.outcome.succeeded()) {
    PrintOutcome(console, preview.outcome);
    return FailureStatus(console);
  }
  const DownloadMetadata& info = preview.metadata;
  console.err << "Receiving '" << ForTerminal(info.Filename) << "' (" << info.SizeStr << ")"
              << (info.IsDir ? ", a folder packed as a ZIP archive" : "") << "\n";
  console.err.flush();

  const std::string path = ChooseSavePath(options.output, info.Filename);
  Result<SaveTarget> target =
      SaveTarget::Reserve(path, options.force ? Overwrite::kAllow : Overwrite::kRefuse);
  if (!target.ok()) return Fail(console, target.status().message());

  const TransferOutcome saved = app.Download(options.code, target->path());
  console.progress.Finish();
  PrintOutcome(console, saved);
  if (!saved.succeeded()) return FailureStatus(console);
  // Where another file took the name meanwhile, the download went beside
  // it: the reservation (if it is still there) goes, and the path printed
  // is the one written.
  if (saved.saved_path == target->path()) target->Keep();
  if (!WriteLine(console, saved.saved_path)) {
    return Fail(console, "saved to '" + saved.saved_path +
                             "', but cannot write that path to standard output");
  }
  return kExitSuccess;
}

}  // namespace velmorin::cli
