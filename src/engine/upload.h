// The upload's result texts and how the server's answer to the upload POST
// becomes one of them. App::UploadFile (upload.cc) runs the pipeline:
// archive a folder, encrypt into a temporary container, derive the lookup
// token, stream the container as a form-data POST (form_data_body.h), and
// remove every temporary file before answering.
// Thread-safety: constants and a function without shared state.
#pragma once

#include <string>
#include <string_view>

#include "net/http_client.h"

namespace velmorin {

inline constexpr char kUploadNoPathText[] = "Keine Datei ausgewählt!";
inline constexpr char kUploadNoCodeText[] = "Bitte einen Abholcode eingeben!";
inline constexpr char kCodeTooShortText[] = "Der Abholcode muss aus mindestens 6 Zeichen bestehen!";
inline constexpr char kUploadPathUnreadableText[] = "Fehler beim Lesen des Pfades!";
inline constexpr char kUploadZipFailedText[] = "Fehler beim Zippen des Ordners!";
inline constexpr char kUploadOpenSourceFailedText[] =
    "Fehler beim Öffnen der Datei zur Verschlüsselung!";
inline constexpr char kUploadCreateContainerFailedText[] =
    "Fehler beim Anlegen der temporären Chiffredatei!";
inline constexpr char kUploadEncryptFailedText[] = "Fehler bei der Verschlüsselung!";
inline constexpr char kUploadContainerSizeFailedText[] =
    "Fehler beim Abrufen der Chiffredateigröße!";
inline constexpr char kUploadContainerOpenFailedText[] =
    "Fehler beim Lesen der verschlüsselten Datei für den Upload!";
inline constexpr char kRequestFailedText[] = "Fehler bei der Anfrage!";
inline constexpr char kServerUnreachableText[] = "Server nicht erreichbar!";
inline constexpr char kUploadCancelledText[] = "Übertragung abgebrochen.";
inline constexpr char kAccessDeniedText[] = "Fehler: Zugriff verweigert (403).";
inline constexpr char kEndpointNotFoundText[] = "Fehler: Endpunkt nicht gefunden (404).";
inline constexpr char kUploadConflictText[] = "Upload fehlgeschlagen. Bitte erneut versuchen.";

// The shortest pickup code, in bytes of its UTF-8 form.
inline constexpr size_t kMinCodeBytes = 6;

// "Erfolg! '<display name>' wurde Ende-zu-Ende verschlüsselt hochgeladen."
std::string UploadSuccessText(std::string_view display_name);

// Whether a text from elsewhere would read as one of this program's own
// results: it begins with "Erfolg" (any letter case), or it holds one of the
// upload's or the download's result texts (of a text with a number or a
// name in it, the part before that).
bool ReadsAsOwnResult(std::string_view text);

// The message for a 429 answer (RateLimitMessage), or kRateLimitText when
// the server's text reads as one of our own results: a server must not be
// able to make a failure look like a success.
std::string RateLimitText(HttpResponse& response);

// The result text for the server's answer to the upload: the success text
// for 200, RateLimitText for 429 (at most a few KiB of the body are
// read), a fixed text for 403, 404 and 409, and the rejection text with the
// status number for any other status.
std::string UploadAnswerText(HttpResponse& response, std::string_view display_name);

}  // namespace velmorin
