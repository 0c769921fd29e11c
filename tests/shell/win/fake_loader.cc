// A stand-in for WebView2Loader.dll, for tests of the whole program: put
// beside a copy of velmorin.exe, it answers the two loader functions the
// shell calls with the fake web view of fake_webview.h, and plays the page.
//
// Environment (both Windows paths; without VELMORIN_FAKE_PAGE_OUT the fake
// only answers the shell and records nothing):
//   VELMORIN_FAKE_PAGE_OUT  a file the fake appends one JSON object per line
//                           to: {"event": "environment" | "asset" | "posted"
//                           | "page-posted" | "injected" | "window" | "closed"
//                           | "held" | "error", "ms": <GetTickCount64>, ...}
//   VELMORIN_FAKE_PAGE_IN   a file the test appends commands to, one JSON
//                           object per line, read on the window's thread:
//     {"do": "post", "text": T [, "source": URI]}  a web message from the page
//     {"do": "drop", "x": X, "y": Y, "files": [paths]}  files dropped on it
//     {"do": "request", "uri": URI}                a resource request
//     {"do": "close"}                              the window's close button
//     {"do": "window"}                             records the window as Windows
//                                                  sees it (title, rectangles,
//                                                  style, minimum track size)
//     {"do": "hold", "name": N}                    opens N in the user-data
//                                                  folder and never closes it,
//                                                  as a browser process would
//     {"do": "crash", "kind": K}                   a process of the web view
//                                                  died (a
//                                                  COREWEBVIEW2_PROCESS_FAILED_KIND)
//   VELMORIN_FAKE_FAIL      makes the start fail: "environment" (its creation
//                           completes with E_ACCESSDENIED), "controller"
//                           (likewise) or "page" (a controller without a web
//                           view)
//   VELMORIN_FAKE_BRIDGE    "127.0.0.1:PORT": a real browser plays the page
//                           (tests/shell/win/chromium_webview.mjs). The fake
//                           connects there at its start, sends every record
//                           there too (and "navigate" {"uri"} when the shell
//                           navigates) and takes commands from there as from
//                           the command file, and these besides:
//     {"do": "request", "id": I, "uri": URI}  answered with {"event":
//                                             "answer", "id": I, "filtered",
//                                             "answered", "status", "reason",
//                                             "headers", "body64"} (the body in
//                                             base64); "filtered" false: no
//                                             filter of the shell covers URI
//     {"do": "navigation", "id": I, "uri": URI}  NavigationStarting, answered
//                                             with {"event": "navigation",
//                                             "id": I, "cancelled"}
//     "post" takes "files": [paths] (postMessageWithAdditionalObjects) and
//     "string": false for a message that was not a string.
// Once the shell navigates, the fake (without a browser) requests the start
// page itself and records the answer, as a web view loading it would.
// Thread-safety: the fake objects and the commands live on the shell's
// window thread; records may come from any thread.
#include <windows.h>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/utf16.h"
#include "tests/shell/win/chromium_link.h"
#include "tests/shell/win/fake_webview.h"

namespace velmorin::testing {
namespace {

constexpr wchar_t kPageSource[] = L"https://app.velmorin.invalid/index.html";
constexpr UINT kTickMs = 15;

std::wstring Wide(const std::string& utf8) {
  Result<std::u16string> wide = Utf8ToUtf16(utf8);
  return wide.ok() ? std::wstring(wide->begin(), wide->end()) : std::wstring();
}

std::string Narrow(const std::wstring& text) {
  Result<std::string> utf8 = Utf16ToUtf8(std::u16string(text.begin(), text.end()));
  return utf8.ok() ? *utf8 : std::string("<not UTF-16>");
}

std::string Base64(const std::string& bytes) {
  static constexpr char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (size_t i = 0; i < bytes.size(); i += 3) {
    uint32_t group = static_cast<uint8_t>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) group |= static_cast<uint8_t>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) group |= static_cast<uint8_t>(bytes[i + 2]);
    out += kDigits[(group >> 18) & 63];
    out += kDigits[(group >> 12) & 63];
    out += i + 1 < bytes.size() ? kDigits[(group >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kDigits[group & 63] : '=';
  }
  return out;
}

// Whether a resource filter of the shell ("*" for any run of characters)
// covers `uri`.
bool Covers(const std::wstring& filter, const std::wstring& uri) {
  size_t f = 0;
  size_t u = 0;
  size_t star = std::wstring::npos;
  size_t star_u = 0;
  while (u < uri.size()) {
    if (f < filter.size() && filter[f] == L'*') {
      star = f++;
      star_u = u;
    } else if (f < filter.size() && filter[f] == uri[u]) {
      ++f;
      ++u;
    } else if (star != std::wstring::npos) {
      f = star + 1;
      u = ++star_u;
    } else {
      return false;
    }
  }
  while (f < filter.size() && filter[f] == L'*') ++f;
  return f == filter.size();
}

std::wstring Env(const wchar_t* name) {
  wchar_t buffer[1024];
  DWORD n = GetEnvironmentVariableW(name, buffer, 1024);
  return n > 0 && n < 1024 ? std::wstring(buffer, n) : std::wstring();
}

class Driver {
 public:
  Driver() {
    const std::wstring out = Env(L"VELMORIN_FAKE_PAGE_OUT");
    if (!out.empty()) {
      out_ = CreateFileW(out.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    }
    in_path_ = Env(L"VELMORIN_FAKE_PAGE_IN");
    if (const std::wstring bridge = Env(L"VELMORIN_FAKE_BRIDGE"); !bridge.empty()) {
      link_ = ChromiumLink::Connect(Narrow(bridge));
      state_.on_navigate = [this](const std::wstring& uri) {
        Record({{"event", "navigate"}, {"uri", Narrow(uri)}});
      };
    }
    const std::wstring fail = Env(L"VELMORIN_FAKE_FAIL");
    if (fail == L"environment") state_.environment_result = E_ACCESSDENIED;
    if (fail == L"controller") state_.controller_result = E_ACCESSDENIED;
    if (fail == L"page") state_.no_page = true;
    state_.on_posted = [this](const std::string& json) {
      Record({{"event", "posted"}, {"message", nlohmann::json::parse(json, nullptr, false)}});
    };
    state_.on_closed = [this] { Record({{"event", "closed"}}); };
    state_.on_script = [this](const std::wstring& script) {
      Record({{"event", "injected"}, {"script", Narrow(script)}});
    };
    runtime_ = FakeRuntime(&state_);
  }

  HRESULT CreateEnvironment(PCWSTR user_data_dir,
                            ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done) {
    user_data_dir_ = user_data_dir != nullptr ? user_data_dir : L"";
    if (!Env(L"VELMORIN_FAKE_BRIDGE").empty() && !link_) {
      Record({{"event", "error"}, {"what", "no browser at VELMORIN_FAKE_BRIDGE"}});
    }
    RecordEnvironment();
    // Called on the window's thread: the commands are read there too.
    SetTimer(nullptr, 0, kTickMs, &Driver::OnTick);
    return runtime_.create_environment(user_data_dir_, done);
  }

 private:
  static void CALLBACK OnTick(HWND, UINT, UINT_PTR, DWORD);

  // Every line carries "ms", the system's milliseconds since boot.
  void Record(nlohmann::json line) {
    line["ms"] = GetTickCount64();
    const std::string dumped = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (link_) link_->Send(dumped);
    if (out_ == INVALID_HANDLE_VALUE) return;
    const std::string text = dumped + "\n";
    std::lock_guard<std::mutex> lock(out_mu_);
    DWORD written = 0;
    WriteFile(out_, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  }

  // The user-data folder the shell asked for, and what lay beside it then.
  void RecordEnvironment() {
    nlohmann::json line = {{"event", "environment"}, {"user_data_dir", Narrow(user_data_dir_)}};
    const DWORD attributes = GetFileAttributesW(user_data_dir_.c_str());
    line["exists"] = !user_data_dir_.empty() && attributes != INVALID_FILE_ATTRIBUTES &&
                     (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    nlohmann::json siblings = nlohmann::json::array();
    const size_t slash = user_data_dir_.find_last_of(L"\\/");
    if (slash != std::wstring::npos) {
      WIN32_FIND_DATAW found;
      HANDLE search = FindFirstFileW((user_data_dir_.substr(0, slash) + L"\\*").c_str(), &found);
      if (search != INVALID_HANDLE_VALUE) {
        do {
          const std::wstring name = found.cFileName;
          if (name != L"." && name != L"..") siblings.push_back(Narrow(name));
        } while (FindNextFileW(search, &found));
        FindClose(search);
      }
    }
    line["siblings"] = siblings;
    Record(line);
  }

  void RecordAnswer(const std::wstring& uri) {
    if (state_.view == nullptr) return Record({{"event", "error"}, {"what", "no web view"}});
    FakeAnswer answer = state_.view->Request(uri);
    nlohmann::json headers = nlohmann::json::object();
    for (size_t at = 0; at < answer.headers.size();) {
      size_t end = answer.headers.find("\r\n", at);
      if (end == std::string::npos) end = answer.headers.size();
      const std::string line = answer.headers.substr(at, end - at);
      if (const size_t colon = line.find(": "); colon != std::string::npos) {
        headers[line.substr(0, colon)] = line.substr(colon + 2);
      }
      at = end + 2;
    }
    Record({{"event", "asset"},
            {"uri", Narrow(uri)},
            {"answered", answer.answered},
            {"status", answer.status},
            {"headers", headers},
            {"size", answer.body.size()},
            {"head", answer.body.substr(0, 64)}});
  }

  // A request of the browser, answered by the shell when one of its filters
  // covers it, as the runtime raises WebResourceRequested only then.
  void AnswerBrowser(const nlohmann::json& command) {
    const std::wstring uri = Wide(command.value("uri", ""));
    nlohmann::json line = {{"event", "answer"}, {"id", command.value("id", 0)}};
    bool filtered = false;
    for (const std::wstring& filter : state_.resource_filters) filtered |= Covers(filter, uri);
    line["filtered"] = filtered;
    if (filtered) {
      const FakeAnswer answer = state_.view->Request(uri);
      line["answered"] = answer.answered;
      line["status"] = answer.status;
      line["reason"] = answer.reason;
      line["headers"] = answer.headers;
      line["body64"] = Base64(answer.body);
    }
    Record(line);
  }

  void RecordWindow() {
    HWND window = state_.parent;
    if (window == nullptr) return Record({{"event", "error"}, {"what", "no window"}});
    wchar_t title[256] = {};
    GetWindowTextW(window, title, 256);
    RECT outer = {};
    RECT client = {};
    GetWindowRect(window, &outer);
    GetClientRect(window, &client);
    // What the window answers when Windows asks for its limits, as before
    // the user resizes it.
    MINMAXINFO limits = {};
    limits.ptMaxTrackSize = {GetSystemMetrics(SM_CXMAXTRACK), GetSystemMetrics(SM_CYMAXTRACK)};
    SendMessageW(window, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&limits));
    const LONG style = GetWindowLongW(window, GWL_STYLE);
    // The icons of the window's class: [width, height], or null.
    const auto icon_size = [window](int which) -> nlohmann::json {
      auto icon = reinterpret_cast<HICON>(GetClassLongPtrW(window, which));
      ICONINFO info = {};
      if (icon == nullptr || !GetIconInfo(icon, &info)) return nullptr;
      BITMAP bitmap = {};
      GetObjectW(info.hbmColor != nullptr ? info.hbmColor : info.hbmMask, sizeof bitmap, &bitmap);
      if (info.hbmColor != nullptr) DeleteObject(info.hbmColor);
      if (info.hbmMask != nullptr) DeleteObject(info.hbmMask);
      return nlohmann::json::array({bitmap.bmWidth, bitmap.bmHeight});
    };
    const auto rect = [](const RECT& r) {
      return nlohmann::json::array({r.left, r.top, r.right, r.bottom});
    };
    Record(
        {{"event", "window"},
         {"title", Narrow(title)},
         {"outer", rect(outer)},
         {"client", rect(client)},
         {"min_track", {limits.ptMinTrackSize.x, limits.ptMinTrackSize.y}},
         {"max_track", {limits.ptMaxTrackSize.x, limits.ptMaxTrackSize.y}},
         {"screen", {GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)}},
         {"resizable", (style & WS_THICKFRAME) != 0},
         {"caption", (style & WS_CAPTION) == WS_CAPTION},
         {"visible", IsWindowVisible(window) != 0},
         {"topmost", (GetWindowLongW(window, GWL_EXSTYLE) & WS_EX_TOPMOST) != 0},
         {"web_view_bounds", rect(state_.bounds)},
         {"icon", icon_size(GCLP_HICON)},
         {"small_icon", icon_size(GCLP_HICONSM)},
         {"icon_metrics",
          {GetSystemMetrics(SM_CXICON), GetSystemMetrics(SM_CYICON), GetSystemMetrics(SM_CXSMICON),
           GetSystemMetrics(SM_CYSMICON)}},
         {"web_view_visible", state_.visible},
         {"background",
          {state_.background.A, state_.background.R, state_.background.G, state_.background.B}}});
  }

  void Hold(const std::string& name) {
    const std::wstring path = user_data_dir_ + L"\\" + Wide(name);
    // No FILE_SHARE_DELETE: Windows refuses to delete the file (and so its
    // folder) while this handle is open.
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                              CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return Record({{"event", "error"}, {"what", "hold"}});
    held_.push_back(file);
    Record({{"event", "held"}, {"path", Narrow(path)}});
  }

  static std::vector<std::wstring> Files(const nlohmann::json& command) {
    std::vector<std::wstring> files;
    for (const auto& f : command.value("files", nlohmann::json::array())) {
      files.push_back(Wide(f.get<std::string>()));
    }
    return files;
  }

  void Run(const nlohmann::json& command) {
    const std::string what = command.value("do", "");
    FakeWebView* view = state_.view;
    if (what == "close") {
      if (state_.parent != nullptr) PostMessageW(state_.parent, WM_SYSCOMMAND, SC_CLOSE, 0);
    } else if (what == "window") {
      RecordWindow();
    } else if (what == "hold") {
      Hold(command.value("name", "held"));
    } else if (view == nullptr) {
      Record({{"event", "error"}, {"what", "no web view for " + what}});
    } else if (what == "post") {
      Record({{"event", "page-posted"}, {"text", command.value("text", "")}});
      view->PostFromPage(Wide(command.value("source", Narrow(kPageSource))),
                         Wide(command.value("text", "")), Files(command),
                         command.value("string", true));
    } else if (what == "drop") {
      const std::vector<std::wstring> files = Files(command);
      const nlohmann::json notice = {
          {"drop", {{"x", command.value("x", 0)}, {"y", command.value("y", 0)}}}};
      view->PostFromPage(Wide(command.value("source", Narrow(kPageSource))), Wide(notice.dump()),
                         files);
    } else if (what == "request" && command.contains("id")) {
      AnswerBrowser(command);
    } else if (what == "request") {
      RecordAnswer(Wide(command.value("uri", "")));
    } else if (what == "navigation") {
      const bool cancelled = view->NavigationCancelled(Wide(command.value("uri", "")));
      Record({{"event", "navigation"}, {"id", command.value("id", 0)}, {"cancelled", cancelled}});
    } else if (what == "crash") {
      Record({{"event", "crashed"}, {"kind", command.value("kind", 0)}});
      view->FailProcess(static_cast<COREWEBVIEW2_PROCESS_FAILED_KIND>(command.value("kind", 0)));
    } else {
      Record({{"event", "error"}, {"what", "unknown command " + what}});
    }
  }

  // New complete lines of the command file.
  std::vector<std::string> ReadCommands() {
    std::vector<std::string> lines;
    if (in_path_.empty()) return lines;
    HANDLE in = CreateFileW(in_path_.c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (in == INVALID_HANDLE_VALUE) return lines;
    LARGE_INTEGER at;
    at.QuadPart = static_cast<LONGLONG>(in_offset_);
    SetFilePointerEx(in, at, nullptr, FILE_BEGIN);
    char buffer[4096];
    DWORD n = 0;
    while (ReadFile(in, buffer, sizeof buffer, &n, nullptr) && n > 0) {
      pending_.append(buffer, n);
      in_offset_ += n;
    }
    CloseHandle(in);
    for (size_t end; (end = pending_.find('\n')) != std::string::npos;) {
      lines.push_back(pending_.substr(0, end));
      pending_.erase(0, end + 1);
    }
    return lines;
  }

  void Tick() {
    if (!link_ && !page_requested_ && state_.view != nullptr && !state_.navigated.empty()) {
      page_requested_ = true;
      RecordAnswer(state_.navigated);
    }
    std::vector<std::string> lines = ReadCommands();
    if (link_) {
      for (std::string& line : link_->Take()) lines.push_back(std::move(line));
    }
    for (const std::string& line : lines) {
      nlohmann::json command = nlohmann::json::parse(line, nullptr, false);
      if (command.is_object()) {
        Run(command);
      } else {
        Record({{"event", "error"}, {"what", "not a command: " + line}});
      }
    }
  }

  FakeWebViewState state_;
  WebViewRuntime runtime_;
  HANDLE out_ = INVALID_HANDLE_VALUE;
  std::mutex out_mu_;
  std::wstring in_path_;
  uint64_t in_offset_ = 0;
  std::string pending_;
  std::wstring user_data_dir_;
  bool page_requested_ = false;
  std::vector<HANDLE> held_;  // open until the process ends
  std::unique_ptr<ChromiumLink> link_;
};

// Lives until the process ends: the shell's objects may call into it until
// then.
Driver& TheDriver() {
  static Driver* driver = new Driver;
  return *driver;
}

void CALLBACK Driver::OnTick(HWND, UINT, UINT_PTR, DWORD) {
  try {
    TheDriver().Tick();
  } catch (...) {
    TheDriver().Record({{"event", "error"}, {"what", "a command failed"}});
  }
}

}  // namespace
}  // namespace velmorin::testing

STDAPI CreateCoreWebView2EnvironmentWithOptions(
    PCWSTR, PCWSTR userDataFolder, ICoreWebView2EnvironmentOptions*,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* environmentCreatedHandler) {
  return velmorin::testing::TheDriver().CreateEnvironment(userDataFolder,
                                                          environmentCreatedHandler);
}

STDAPI GetAvailableCoreWebView2BrowserVersionString(PCWSTR, LPWSTR* versionInfo) {
  static constexpr wchar_t kVersion[] = L"130.0.2849.80";
  *versionInfo = static_cast<LPWSTR>(CoTaskMemAlloc(sizeof kVersion));
  if (*versionInfo == nullptr) return E_OUTOFMEMORY;
  std::memcpy(*versionInfo, kVersion, sizeof kVersion);
  return S_OK;
}
