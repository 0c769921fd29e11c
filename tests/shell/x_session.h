// A private X display (Xvfb) and D-Bus session bus for tests of the desktop
// shell.
//
// Start() picks a free display number, starts `Xvfb :N` and a session
// `dbus-daemon`, and waits until both accept clients; Stop() (or the
// destructor) ends both. Env() lists the variables a client needs.
// Thread-safety: one thread at a time.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace velmorin::testing {

class XSession {
 public:
  XSession() = default;
  ~XSession() { Stop(); }
  XSession(const XSession&) = delete;
  XSession& operator=(const XSession&) = delete;

  // Answers "" on success, else what went wrong. With `accessibility`, the
  // accessibility bus is started as well and is ready when Start returns,
  // so that programs started later register with it.
  std::string Start(bool accessibility = false);
  void Stop();

  const std::string& display() const { return display_; }
  const std::string& bus_address() const { return bus_address_; }

  // Sets DISPLAY and DBUS_SESSION_BUS_ADDRESS in this process and removes
  // WAYLAND_DISPLAY, so that GTK in this process uses the session.
  void ExportToThisProcess() const;

 private:
  pid_t xvfb_pid_ = -1;
  pid_t dbus_pid_ = -1;
  pid_t a11y_pid_ = -1;
  std::string display_;
  std::string bus_address_;
};

// A child process with its own environment; its stdout and stderr go to
// files.
struct ChildProcess {
  pid_t pid = -1;
  std::string stdout_path;
  std::string stderr_path;
};

// Starts `argv` with exactly `env` as its environment. Answers pid -1 when
// the program could not be started.
ChildProcess Spawn(const std::vector<std::string>& argv,
                   const std::map<std::string, std::string>& env, const std::string& output_prefix);

// Waits up to `timeout_ms` for the child to end; answers its wait status,
// or -1 on time-out (the child is left running).
int WaitFor(pid_t pid, int timeout_ms);

// Ends a child started by Spawn: SIGTERM, then SIGKILL after a grace period.
void Terminate(pid_t pid);

// Runs a command line through /bin/sh with a time limit (seconds) and
// answers its standard output; `status` receives the exit status.
std::string RunCommand(const std::string& command, int timeout_s, int* status = nullptr);

std::string ReadFile(const std::string& path);

// Asks an X window to close, as the window manager does when the user clicks
// the close button (a WM_DELETE_WINDOW message). Answers whether it was sent.
bool RequestWindowClose(const std::string& display, unsigned long window);

}  // namespace velmorin::testing
