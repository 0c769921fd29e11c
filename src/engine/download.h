// The download's result texts, how the server's answer to a preview or a
// download becomes one of them, and the copy of a container's plaintext into
// the target. App::GetDownloadInfo and App::DownloadFile (download.cc) run
// the receiving pipeline.
// Thread-safety: constants and functions without shared state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/byte_stream.h"
#include "base/status.h"
#include "crypto/container_reader.h"
#include "net/http_client.h"

namespace velmorin {

inline constexpr char kDownloadNoCodeText[] = "Keinen Abholcode eingegeben!";
inline constexpr char kPreviewCancelledText[] = "Abbruch.";
inline constexpr char kDownloadCancelledText[] = "Download abgebrochen.";
inline constexpr char kWrongCodeText[] = "Falscher Abholcode! Entschlüsselung fehlgeschlagen.";
inline constexpr char kHeaderUnreadableText[] = "Fehler beim Lesen der verschlüsselten Datei!";
inline constexpr char kSaveCancelledText[] =
    "Speichern abgebrochen. (Datei bleibt auf dem Server erhalten)";
inline constexpr char kTargetNotCreatedText[] = "Konnte Zieldatei nicht anlegen!";
inline constexpr char kCopyFailedText[] = "Fehler bei der Übertragung oder Entschlüsselung!";
inline constexpr char kNotFoundText[] =
    "Falscher Abholcode oder Datei nicht gefunden (möglicherweise bereits heruntergeladen oder "
    "abgelaufen)!";

// "Erfolg! '<filename>' (<formatFileSize(written)>) sicher gespeichert."
std::string DownloadSuccessText(std::string_view filename, int64_t written);

// The text for a preview or download answer whose status is not 200: the
// RateLimitText for 429 (at most a few KiB of the body are read), a
// fixed text for 404 and 403, and the server-error text with the status
// number for any other status.
std::string DownloadStatusText(HttpResponse& response);

// Copies the plaintext of `reader` into `target` until the container's
// final frame has been read, through one buffer of one chunk. Answers the
// number of bytes written. Fails with the reader's or the target's error,
// or with StreamCorruptError() when the content ends shorter than the size
// the container's metadata records (a container cut off at a frame that
// was marked final: the final flag is not authenticated).
Result<int64_t> CopyPlaintext(decryptReader& reader, ByteSink& target);

}  // namespace velmorin
