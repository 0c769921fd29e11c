#include "cli/commands.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "cli/pickup_code.h"
#include "cli/result_messages.h"
#include "cli/save_target.h"
#include "engine/safe_file_name.h"

namespace velmorin::cli {

namespace {

constexpr char kProgramName[] = "velmorin-cli";

bool IsSuccessText(const std::string& result) { return result.starts_with("Erfolg!"); }

void PrintResult(Console& console, const std::string& result) {
  console.err << ForTerminal(EnglishResultText(result)) << "\n";
  console.err.flush();
}

int Fail(Console& console, const std::string& message) {
  console.err << kProgramName << ": " << ForTerminal(message) << "\n";
  console.err.flush();
  return FailureStatus(console);
}

}  // namespace

int FailureStatus(const Console& console) {
  const int signal_number = console.interrupted ? console.interrupted() : 0;
  return signal_number != 0 ? 128 + signal_number : kExitFailure;
}

int RunSend(App& app, const CliOptions& options, Console& console) {
  struct stat st {};
  if (::stat(options.path.c_str(), &st) != 0) {
    return Fail(console, "cannot read '" + options.path + "': " + std::strerror(errno));
  }
  Result<std::string> code = GeneratePickupCode();
  if (!code.ok()) return Fail(console, code.status().message());

  const std::string result = app.UploadFile(options.path, *code);
  console.progress.Finish();
  PrintResult(console, result);
  if (!IsSuccessText(result)) return FailureStatus(console);
  console.out << *code << "\n";
  console.out.flush();
  return kExitSuccess;
}

int RunReceive(App& app, const CliOptions& options, Console& console) {
  Result<DownloadMetadata> info = app.GetDownloadInfo(options.code);
  if (!info.ok()) {
    PrintResult(console, info.status().message());
    return FailureStatus(console);
  }
  console.err << "Receiving '" << ForTerminal(info->Filename) << "' (" << info->SizeStr << ")"
              << (info->IsDir ? ", a folder packed as a ZIP archive" : "") << "\n";
  console.err.flush();

  const std::string path = ChooseSavePath(options.output, info->Filename);
  Result<SaveTarget> target =
      SaveTarget::Reserve(path, options.force ? Overwrite::kAllow : Overwrite::kRefuse);
  if (!target.ok()) return Fail(console, target.status().message());

  const std::string result = app.DownloadFile(options.code, target->path());
  console.progress.Finish();
  PrintResult(console, result);
  if (!IsSuccessText(result)) return FailureStatus(console);
  target->Keep();
  console.out << target->path() << "\n";
  console.out.flush();
  return kExitSuccess;
}

}  // namespace velmorin::cli
