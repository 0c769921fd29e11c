/*
 * Sets up a disposable X and D-Bus session for shell tests and gives them helpers for child
 * processes. Start launches Xvfb on a free display number, then a session dbus-daemon whose
 * address it reads from a pipe, and optionally the accessibility bus launcher, waiting for each
 * one to be ready. Every helper goes through SpawnWithFds, which puts it in its own process group
 * and ties its life to the test process. Stop terminates them from the last started to the first,
 * and ExportToThisProcess points the test's own environment at the session.
 */
#include "tests/shell/x_session.h"

#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace velmorin::testing {
namespace {

using Clock = std::chrono::steady_clock;

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool Alive(pid_t pid) {
  int status;
  // WNOHANG returns 0 while the child still runs; once it has exited this call reaps it, so a
  // later call on the same pid no longer reports it alive.
  return ::waitpid(pid, &status, WNOHANG) == 0;
}

// The pointers point into the caller's strings, so those strings must outlive the result; the
// trailing null is the terminator that exec needs.
std::vector<char*> CStrings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

std::map<std::string, std::string> CurrentEnv() {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    size_t eq = entry.find('=');
    // Splits at the first '=', so values may contain '='; entries without any '=' are dropped.
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  return env;
}

// Starts a child in a process group of its own (signals to the test do not
// reach it) that is ended when the test process dies, so that a crashed test
// leaves no display or bus behind.
pid_t SpawnWithFds(const std::vector<std::string>& argv,
                   const std::map<std::string, std::string>& env, int out_fd, int err_fd) {
  // Everything exec needs is built before fork, so the child only duplicates descriptors and calls
  // exec.
  std::vector<std::string> args = argv;
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<char*> c_args = CStrings(args);
  std::vector<char*> c_env = CStrings(env_strings);
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid != 0) return pid;  // the parent, or -1
  ::setpgid(0, 0);
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  // Checked after prctl: if the parent died before the death signal was armed, no SIGTERM would
  // ever arrive.
  if (::getppid() != parent) ::_exit(127);  // the parent is already gone
  // dup2 copies do not inherit O_CLOEXEC, so descriptors 0 to 2 survive exec while this one
  // closes; a negative out_fd or err_fd falls back to /dev/null.
  int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  ::dup2(null_fd, 0);
  ::dup2(out_fd >= 0 ? out_fd : null_fd, 1);
  ::dup2(err_fd >= 0 ? err_fd : null_fd, 2);
  ::execvpe(c_args[0], c_args.data(), c_env.data());
  ::_exit(127);
}

// Each embedded quote becomes '\'' (close, escaped quote, reopen), so it's turns into 'it'\''s'.
std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace

std::string XSession::Start(bool accessibility) {
  std::map<std::string, std::string> env = CurrentEnv();
  int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  // Tries display numbers 90 to 189 and stops at the first Xvfb that comes up; this relies on
  // xvfb_pid_ being negative on entry.
  for (int n = 90; n < 190 && xvfb_pid_ < 0; ++n) {
    const std::string socket = "/tmp/.X11-unix/X" + std::to_string(n);
    if (Exists("/tmp/.X" + std::to_string(n) + "-lock") || Exists(socket)) continue;
    pid_t pid = SpawnWithFds({"Xvfb", ":" + std::to_string(n), "-screen", "0", "1280x1024x24",
                              "-nolisten", "tcp", "-noreset"},
                             env, null_fd, null_fd);
    if (pid < 0) {
      ::close(null_fd);
      return "cannot start Xvfb";
    }
    auto deadline = Clock::now() + std::chrono::seconds(10);
    // Polls every 20 ms for up to 10 s and stops early if Xvfb exits.
    while (Clock::now() < deadline && Alive(pid) && !Exists(socket)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (Alive(pid) && Exists(socket)) {
      xvfb_pid_ = pid;
      display_ = ":" + std::to_string(n);
    } else {
      Terminate(pid);  // lost a race for this number; try the next one
    }
  }
  ::close(null_fd);
  if (xvfb_pid_ < 0) return "no free X display number";

  // Services that the bus starts on demand (the accessibility bus) see the
  // display, which keeps theirs apart from other sessions'.
  env["DISPLAY"] = display_;
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return "pipe failed";
  int err_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  dbus_pid_ = SpawnWithFds({"dbus-daemon", "--session", "--nofork", "--print-address=1"}, env,
                           pipe_fds[1], err_fd);
  ::close(pipe_fds[1]);
  ::close(err_fd);
  std::string line;
  auto deadline = Clock::now() + std::chrono::seconds(10);
  // Reads until a full line arrives; the 100 ms poll lets the 10 s deadline be checked even if the
  // daemon prints nothing.
  while (dbus_pid_ > 0 && line.find('\n') == std::string::npos && Clock::now() < deadline) {
    pollfd pfd{pipe_fds[0], POLLIN, 0};
    if (::poll(&pfd, 1, 100) > 0) {
      char buf[256];
      ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
      // End of file or a read error means no address will come.
      if (n <= 0) break;
      line.append(buf, n);
    }
  }
  ::close(pipe_fds[0]);
  size_t nl = line.find('\n');
  if (nl == std::string::npos) return "dbus-daemon did not report its address";
  // The first line printed by --print-address=1 is the bus address.
  bus_address_ = line.substr(0, nl);
  if (!accessibility) return "";

  env["DBUS_SESSION_BUS_ADDRESS"] = bus_address_;
  int quiet = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  a11y_pid_ =
      SpawnWithFds({"/usr/libexec/at-spi-bus-launcher", "--launch-immediately"}, env, quiet, quiet);
  ::close(quiet);
  if (a11y_pid_ < 0) return "cannot start at-spi-bus-launcher";
  const std::string has_owner =
      "DBUS_SESSION_BUS_ADDRESS='" + bus_address_ +
      "' dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
      "org.freedesktop.DBus.NameHasOwner string:org.a11y.Bus";
  deadline = Clock::now() + std::chrono::seconds(30);
  // Each dbus-send is capped at 10 s and retried every 100 ms until the reply contains true, the
  // 30 s deadline passes or the launcher exits.
  while (RunCommand(has_owner, 10).find("boolean true") == std::string::npos) {
    if (Clock::now() > deadline || !Alive(a11y_pid_)) return "the accessibility bus did not start";
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return "";
}

void XSession::Stop() {
  if (a11y_pid_ > 0) Terminate(a11y_pid_);
  if (dbus_pid_ > 0) Terminate(dbus_pid_);
  if (xvfb_pid_ > 0) Terminate(xvfb_pid_);
  // Reset to -1 so a second Stop does nothing and a later Start can find a display again.
  a11y_pid_ = dbus_pid_ = xvfb_pid_ = -1;
}

void XSession::ExportToThisProcess() const {
  ::setenv("DISPLAY", display_.c_str(), 1);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_address_.c_str(), 1);
  ::unsetenv("WAYLAND_DISPLAY");
}

ChildProcess Spawn(const std::vector<std::string>& argv,
                   const std::map<std::string, std::string>& env,
                   const std::string& output_prefix) {
  ChildProcess child;
  child.stdout_path = output_prefix + ".stdout";
  child.stderr_path = output_prefix + ".stderr";
  // If open fails it returns -1, and SpawnWithFds then sends that stream to /dev/null.
  int out = ::open(child.stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int err = ::open(child.stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  child.pid = SpawnWithFds(argv, env, out, err);
  ::close(out);
  ::close(err);
  return child;
}

// Returns the raw wait status, or -1 on timeout or waitpid error; a timeout of 0 checks once.
int WaitFor(pid_t pid, int timeout_ms) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    if (r < 0) return -1;
    if (Clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void Terminate(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  // Escalates to SIGKILL after 3 s, and the second wait reaps the child.
  if (WaitFor(pid, 3000) == -1) {
    ::kill(pid, SIGKILL);
    WaitFor(pid, 3000);
  }
}

std::string RunCommand(const std::string& command, int timeout_s, int* status) {
  // timeout sends SIGTERM after timeout_s seconds and SIGKILL 2 s later; only stdout is captured.
  std::string line = "timeout -k 2 " + std::to_string(timeout_s) + " sh -c " + ShellQuote(command);
  FILE* pipe = ::popen(line.c_str(), "r");
  std::string out;
  if (pipe == nullptr) {
    if (status) *status = -1;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  int st = ::pclose(pipe);
  // The exit code, or -1 if the command died from a signal or popen failed.
  if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

std::string ReadFile(const std::string& path) {
  // A missing file yields an empty string.
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Opens its own connection and sends the WM_PROTOCOLS/WM_DELETE_WINDOW message a window manager
// sends for a close; the result only says XSendEvent accepted it, not that the window closed.
bool RequestWindowClose(const std::string& display, unsigned long window) {
  Display* d = XOpenDisplay(display.c_str());
  if (d == nullptr) return false;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  int sent = XSendEvent(d, window, False, NoEventMask, &event);
  XFlush(d);
  XCloseDisplay(d);
  return sent != 0;
}

}  // namespace velmorin::testing
