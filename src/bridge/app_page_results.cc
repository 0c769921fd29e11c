// The App's transfer operations as the page calls them: their typed outcomes
// turned into the page's texts.

#include <utility>

#include "bridge/page_texts.h"
#include "engine/app.h"

namespace velmorin {

std::string App::UploadFile(const std::string& path, const std::string& code) {
  return PageText(Upload(path, code));
}

Result<DownloadMetadata> App::GetDownloadInfo(const std::string& code) {
  PreviewOutcome preview = Preview(code);
  if (!preview.outcome.succeeded()) {
    return Status(StatusCode::kUnavailable, PageText(preview.outcome));
  }
  return std::move(preview.metadata);
}

std::string App::DownloadFile(const std::string& code, const std::string& save_path) {
  return PageText(Download(code, save_path));
}

}  // namespace velmorin
