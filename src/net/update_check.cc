/*
 * Decides whether a newer release exists by fetching a small JSON manifest and comparing the
 * version it names with the program's own. CheckForUpdates fetches and size-checks the body,
 * UpdateCheckFromManifest parses it, FindMember and ReadEntry pick the two text members at the top
 * level and inside "client", and isNewerVersion compares versions part by part through
 * parseVersionNumbers and ReadVersionPart. Every failure path returns the InitialUpdateCheck
 * record, so callers always get a usable answer.
 */
#include "net/update_check.h"

#include <charconv>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/build_config.h"
#include "base/text_util.h"
#include "base/utf8.h"
#include "net/http_client.h"

namespace velmorin {

namespace {

using Json = nlohmann::ordered_json;

// A manifest member of `object` named `name` in any letter case: the exact
// name first, otherwise the last match in document order. JSON null counts
// as absent. Fails (nullopt in `ok`) when any matching member has a type
// other than `type` or null.
struct Member {
  bool ok = true;
  const Json* value = nullptr;
};

// A member of the wrong type ends the search at once, even after an exact match was seen, so one
// bad spelling such as "VERSION": 3 fails the whole entry.
Member FindMember(const Json& object, std::string_view name, Json::value_t type) {
  Member found;
  const Json* exact = nullptr;
  const Json* folded = nullptr;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (!EqualsIgnoreAsciiCase(it.key(), name)) continue;
    const Json& value = it.value();
    if (value.is_null()) continue;
    if (value.type() != type) {
      found.ok = false;
      return found;
    }
    if (it.key() == name) {
      exact = &value;
    } else {
      folded = &value;
    }
  }
  found.value = exact != nullptr ? exact : folded;
  return found;
}

struct ManifestEntry {
  std::string version;
  std::string download_url;
};

// Reads "version" and "download_url" of `object`; false on a wrong type.
bool ReadEntry(const Json& object, ManifestEntry& entry) {
  Member version = FindMember(object, "version", Json::value_t::string);
  Member url = FindMember(object, "download_url", Json::value_t::string);
  // Both members are looked up before either is stored, so a wrong type in one leaves `entry`
  // untouched; an absent member leaves its field as it was.
  if (!version.ok || !url.ok) return false;
  if (version.value) entry.version = version.value->get<std::string>();
  if (url.value) entry.download_url = url.value->get<std::string>();
  return true;
}

// The number at the start of one version part, or 0.
int64_t ReadVersionPart(std::string_view part) {
  size_t i = 0;
  while (i < part.size()) {
    Utf8Step r = DecodeUtf8At(part, i);
    // Leading white space is skipped one code point at a time, but a line feed stops the skip, so
    // "\n5" reads 0 while " 5" reads 5.
    if (r.code_point == '\n' || !IsUnicodeSpace(r.code_point)) break;
    i += r.length;
  }
  std::string token;
  if (i < part.size() && (part[i] == '+' || part[i] == '-')) {
    // The plus sign is dropped rather than copied because std::from_chars does not accept a
    // leading '+' for integers.
    if (part[i] == '-') token.push_back('-');
    ++i;
  }
  size_t digits = 0;
  while (i + digits < part.size() && part[i + digits] >= '0' && part[i + digits] <= '9') ++digits;
  if (digits == 0) return 0;
  token.append(part.substr(i, digits));
  int64_t value = 0;
  auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
  // Digits that exceed int64_t, such as a twenty-digit part, make from_chars report
  // result_out_of_range, and the part then reads 0.
  if (ec != std::errc() || end != token.data() + token.size()) return 0;
  return value;
}

}  // namespace

UpdateCheckSettings UpdateCheckSettings::FromBuild() {
  UpdateCheckSettings settings;
  settings.manifest_url = std::string("https://") + build::kVendorHost + "/velmorin/version.json";
  settings.current_version = build::kAppVersion;
  settings.download_page = std::string("https://") + build::kVendorHost + "/velmorin/#download";
  return settings;
}

UpdateCheck InitialUpdateCheck(const UpdateCheckSettings& settings) {
  UpdateCheck info;
  info.update_available = false;
  info.current_version = settings.current_version;
  info.latest_version = settings.current_version;
  info.download_url = settings.download_page;
  return info;
}

UpdateCheck UpdateCheckFromManifest(const UpdateCheckSettings& settings, std::string_view body) {
  const UpdateCheck initial = InitialUpdateCheck(settings);
  if (body.size() >= 3 && body.substr(0, 3) == "\xEF\xBB\xBF") body.remove_prefix(3);
  Json manifest = Json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (manifest.is_discarded() || !manifest.is_object()) return initial;

  ManifestEntry top;
  // The top level is read first, so a top-level member of the wrong type fails the check even when
  // "client" holds valid values.
  if (!ReadEntry(manifest, top)) return initial;
  ManifestEntry client;
  Member client_member = FindMember(manifest, "client", Json::value_t::object);
  if (!client_member.ok) return initial;
  if (client_member.value && !ReadEntry(*client_member.value, client)) return initial;

  // Each field falls back on its own, so a client "version" can combine with a top-level
  // "download_url".
  const std::string& version = !client.version.empty() ? client.version : top.version;
  const std::string& url = !client.download_url.empty() ? client.download_url : top.download_url;
  if (version.empty()) return initial;

  UpdateCheck info = initial;
  info.latest_version = version;
  info.download_url = url;
  // latest_version and the URL are reported even for an older or equal version; only
  // update_available reflects the comparison.
  info.update_available = isNewerVersion(settings.current_version, version);
  return info;
}

UpdateCheck CheckForUpdates(const UpdateCheckSettings& settings) {
  const UpdateCheck initial = InitialUpdateCheck(settings);
  HttpClientOptions options;
  options.timeout = settings.timeout;
  options.ca_file = settings.ca_file;
  HttpRequest request;
  request.url = settings.manifest_url;
  request.headers = {{"Cache-Control", "no-cache"}, {"Pragma", "no-cache"}};
  Result<std::unique_ptr<HttpResponse>> response = HttpClient(options).Send(request);
  if (!response.ok() || (*response)->status() != 200) return initial;
  std::string body;
  // Asking for one byte more than the limit makes an oversized body detectable: with the 1 MiB
  // limit, a 1 048 577-byte read means the manifest is too long.
  if (!(*response)->ReadBodyAtMost(kManifestSizeLimit + 1, body).ok()) return initial;
  if (body.size() > kManifestSizeLimit) return initial;
  return UpdateCheckFromManifest(settings, body);
}

std::vector<int64_t> parseVersionNumbers(std::string_view version) {
  // 'v' is checked before 'V', so "vV2" and "V2" read [2], but "Vv2" keeps its 'v' and reads [0].
  if (!version.empty() && version.front() == 'v') version.remove_prefix(1);
  if (!version.empty() && version.front() == 'V') version.remove_prefix(1);
  version = TrimSpace(version);
  std::vector<int64_t> numbers;
  while (true) {
    size_t dot = version.find('.');
    // substr(0, npos) takes the rest, so every string yields at least one number: "" gives [0],
    // "1..2" gives [1, 0, 2], "1." gives [1, 0].
    numbers.push_back(ReadVersionPart(version.substr(0, dot)));
    if (dot == std::string_view::npos) break;
    version.remove_prefix(dot + 1);
  }
  return numbers;
}

bool isNewerVersion(std::string_view current, std::string_view latest) {
  std::vector<int64_t> a = parseVersionNumbers(current);
  std::vector<int64_t> b = parseVersionNumbers(latest);
  // Missing parts count as 0, so "1.2" and "1.2.0" are equal (false), while "1.2" against "1.10"
  // compares 2 with 10 and answers true.
  for (size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    int64_t x = i < a.size() ? a[i] : 0;
    int64_t y = i < b.size() ? b[i] : 0;
    if (y > x) return true;
    if (y < x) return false;
  }
  return false;
}

}  // namespace velmorin
