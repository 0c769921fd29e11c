// App: the one backend object of the program. The shell binds it to the page;
// the page calls its capitalised operations through the bridge (one worker
// thread per call), and the shell calls its lifecycle hooks. The App also
// holds the cancel registry: one slot with the cancel function of the one
// running transfer.
//
// Thread-safety: every member may be called from any thread at any time.
// `ctx` and `hasShellContext` are written once by startup() and read under
// ctxMutex_. The cancel slot and `forceClose` are guarded by cancelMutex_,
// which is never held while another lock is taken or the shell is called,
// except that the registered cancel function runs under it (so that
// function must only cancel a context, never call back into the App).
// The network settings are guarded by settingsMutex_; the cached base URL
// guards itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/cancel_context.h"
#include "base/status.h"
#include "engine/records.h"
#include "engine/resume_policy.h"
#include "engine/shell_port.h"
#include "engine/transfer_activity.h"
#include "engine/transfer_outcome.h"
#include "engine/upload.h"
#include "net/server_url.h"
#include "net/transfer_api_client.h"
#include "net/update_check.h"

namespace velmorin {

// What the start-up hook hands the App: the shell that hosts the page, and
// the root cancellation context that every transfer's context derives from.
struct ShellContext {
  Shell* shell = nullptr;
  CancelContextPtr cancel;
};

// Where the App finds the transfer server and the update manifest. The
// program uses the build's values; tests point them at local servers.
struct NetworkSettings {
  ServerSettings server = ServerSettings::FromBuild();
  UpdateCheckSettings update = UpdateCheckSettings::FromBuild();
  // A preview that gets no answer for this long reports the server as
  // unreachable.
  std::chrono::milliseconds preview_answer_timeout = kPreviewAnswerTimeout;
  // How an upload cut off by the network goes on.
  ResumePolicy upload_resume = kUploadResumePolicy;
  // How a download cut by the network goes on.
  ResumePolicy download_resume = kDownloadResumePolicy;
};

class App {
 public:
  App() = default;
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // ---- Lifecycle hooks, called by the shell --------------------------------

  // The start-up hook: stores the shell and a fresh root cancellation context
  // as `ctx`, sets hasShellContext, and registers the file-drop callback,
  // which emits "file-dropped" with the list of paths as its one argument
  // (a drop of no paths emits nothing). Only the first call with a non-null
  // shell has an effect.
  void startup(Shell* shell);

  // The before-close hook. Answers false (let the window close) when
  // ConfirmQuit has run or no transfer is registered. Otherwise emits
  // "confirm-close-transfer" without arguments and answers true (keep the
  // window open). Reads the slot and forceClose under one lock.
  bool beforeClose();

  // Bound: the user confirmed quitting during a transfer. Sets forceClose,
  // cancels the registered transfer, and asks the shell to quit (which
  // passes beforeClose, now answering false). Without a shell context only
  // the first two steps happen.
  void ConfirmQuit();

  // ---- Bound operations -----------------------------------------------------

  // "v3.1.0".
  std::string GetAppVersion();

  // Always "".
  std::string GetAdURL();

  // Hands `address` to the system's default browser or mail handler when a
  // shell context is present and the address is an http, https or mailto
  // address; otherwise does nothing.
  void OpenURL(const std::string& address);

  // Opens "mailto:?subject=...&body=..." with both values percent-encoded,
  // when a shell context is present.
  void OpenEmail(const std::string& subject, const std::string& body);

  // Open-file dialog; a blank title means "Wähle eine Datei". Answers the
  // chosen path, or "" when cancelled, failed, or before startup.
  std::string SelectFile(const std::string& title);

  // Folder dialog; a blank title means "Wähle einen Ordner". Answers as
  // SelectFile does.
  std::string SelectFolder(const std::string& title);

  // Name, readable size (files only) and kind of `path`, following links.
  // A path that cannot be examined gives its last element as written ("."
  // for ""), an empty size and IsDir false.
  PathInfo GetPathInfo(const std::string& path);

  // Save dialog titled "Speichern unter...", proposing SafeFileName of
  // `suggested_name`. Answers as SelectFile does.
  std::string SelectSavePath(const std::string& suggested_name);

  // The program is ending: cancels the root context (and with it every
  // running transfer, preview and check) and waits up to `limit` for the
  // running transfers to end, their temporary files gone. Answers whether
  // none was left running. Not bound.
  bool shutdown(std::chrono::milliseconds limit);

  // Invokes and removes the registered cancel function; answers whether
  // there was one.
  bool CancelTransfer();

  // Whether a cancel function is registered.
  bool IsTransferActive();

  // ---- Transfers, server check and update check (bound) --------------------

  // The three transfer operations as the page sees them: Upload, Preview and
  // Download below, their outcomes turned into the page's German result
  // texts (bridge/page_texts.h, defined in bridge/app_page_results.cc). Success texts begin with
  // "Erfolg!"; GetDownloadInfo fails with the text as the error's message. Never fail otherwise.
  std::string UploadFile(const std::string& path, const std::string& code);
  Result<DownloadMetadata> GetDownloadInfo(const std::string& code);
  std::string DownloadFile(const std::string& code, const std::string& save_path);

  // ---- Transfers with typed outcomes (the CLI calls these) ------------------

  // Sends the file or folder at `path` under the pickup `code` (trimmed of
  // white space) in three phases: packs a folder into a temporary archive,
  // encrypts into a temporary container, uploads it as a streamed form-data
  // POST. Removes both files before it answers. Registered in the cancel
  // registry while it runs.
  TransferOutcome Upload(const std::string& path, const std::string& code);

  // Fetches only the header of the container stored for `code` and answers
  // its metadata. Not registered (a preview cannot be cancelled); it gives
  // up when no answer comes within the preview time limit.
  PreviewOutcome Preview(const std::string& code);

  // Downloads and decrypts the container stored for `code` into
  // `save_path`. Registered in the cancel registry while it runs. A failed
  // copy removes a target that the download created; an existing file is
  // replaced only by a complete copy.
  TransferOutcome Download(const std::string& code, const std::string& save_path);

  // Probes the https and then the http form of the server's host, caches the
  // form that answered (the https form when none did) and reports it.
  ServerConnectionInfo CheckServerConnection();

  // Asks the vendor's update manifest whether a newer version exists; the
  // initial record (no update) on any failure. Not cancellable; bounded by
  // the update check's time limit.
  UpdateInfo CheckForUpdates();

  // ---- Internal operations (not reachable from the page) -------------------

  // Puts `cancel` into the registry's slot, replacing (without invoking) any
  // function there. While the slot holds a function the shell is asked to
  // keep the session awake.
  void setCancelFunc(std::function<void()> cancel);

  // Empties the slot, whatever it holds.
  void clearCancelFunc();

  // Delivers event `name` to the page with the elements of `args` (a JSON
  // array) as the listeners' arguments, when a shell context is present;
  // otherwise does nothing.
  void emitEvent(const std::string& name,
                 const nlohmann::ordered_json& args = nlohmann::ordered_json::array());

  // Whether startup() has run.
  bool hasShellContext() const;

  // The running transfers: every upload and download is counted from its
  // start until its temporary files are gone (see TransferScope).
  TransferActivity& activity() { return activity_; }

  // The root cancellation context from startup(), or null before it. A
  // transfer derives its own: CancelContext::ChildOf(app.rootContext()).
  CancelContextPtr rootContext() const;

  // The transfer server's base URL last found to work ("" at start); read and
  // replaced whole.
  std::string serverURL() const { return serverURL_.Load(); }
  void setServerURL(std::string url) { serverURL_.Store(std::move(url)); }

  // The base URL to use now: the environment variable, "server.txt", the
  // cached base URL or a probe of the default server (see net/server_url.h).
  // Never fails; may probe for up to twice the probe time limit.
  std::string getServerURL();

  // Replaces the network settings; operations that start later use them.
  void setNetworkSettings(NetworkSettings settings);
  NetworkSettings networkSettings() const;

 private:
  // A copy of ctx, or nothing before startup().
  std::optional<ShellContext> context() const;

  // Brings the shell's keep-awake state in line with the slot after the
  // slot's change number `change`; older changes arriving late are ignored.
  void updateKeepAwake(uint64_t change, bool active);

  mutable std::mutex ctxMutex_;
  std::optional<ShellContext> ctx_;  // guarded by ctxMutex_
  bool hasShellContext_ = false;     // guarded by ctxMutex_
  ServerUrlCache serverURL_;

  mutable std::mutex settingsMutex_;
  NetworkSettings settings_;  // guarded by settingsMutex_

  std::mutex cancelMutex_;
  std::function<void()> cancelFunc_;  // guarded by cancelMutex_
  bool forceClose_ = false;           // guarded by cancelMutex_
  uint64_t slotChanges_ = 0;          // guarded by cancelMutex_

  TransferActivity activity_;  // entered by every TransferScope

  std::mutex keepAwakeMutex_;     // serialises the shell's KeepAwake calls
  uint64_t keepAwakeChange_ = 0;  // guarded by keepAwakeMutex_
  bool keptAwake_ = false;        // guarded by keepAwakeMutex_
};

}  // namespace velmorin
