"""velmorin.exe as a user starts it, under Wine, with a fake web view.

A copy of the program sits beside a WebView2Loader.dll made from the fake
(fake_loader.cc), which plays the page: this test appends commands to a file
(web messages posted exactly as the page runtime posts them, drops, the
window's close button) and reads what the program answered from another
(replies, events, asset answers, the user-data folder it was given). The
program talks to the Linux velmorin-server on loopback.

Three runs of the program, as few as can show it (under Wine each start
takes seconds, and each closing window 2 s more without a window manager):
the first shows start-up and its housekeeping, the window, a dialog, bridge
calls, an upload and a download, and a close during a transfer; a second
copy starts beside it while the transfer runs; the third shows the next
start's housekeeping of what the first left behind, a close during a
download, and a plain close.

Environment: VELMORIN_PROGRAM_EXE (the copy beside the fake loader),
VELMORIN_SERVER_BIN (default: build/default/server/velmorin-server),
VELMORIN_SCREENSHOT (where the window's picture goes), WINEPREFIX and
DISPLAY (scripts/test_windows.sh: an initialised prefix, an X server without
a window manager).
"""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", "..", ".."))
os.environ.setdefault("VELMORIN_SERVER_BIN",
                      os.path.join(ROOT, "build", "default", "server", "velmorin-server"))
from velmorin_testing.cli_helpers import HoldingProxy  # noqa: E402
from velmorin_testing.server_harness import SERVER_BIN, Server  # noqa: E402
from velmorin_testing.wine_paths import windows_path, wine_temp_folder  # noqa: E402

PROGRAM = os.environ.get("VELMORIN_PROGRAM_EXE", "")
SCREENSHOT = os.environ.get("VELMORIN_SCREENSHOT", "")
NO_CACHE = {"Cache-Control": "no-cache, no-store, must-revalidate", "Pragma": "no-cache",
            "Expires": "0"}
# Outside every ANSI code page Wine may pick: CJK, Cyrillic, an emoji.
FOREIGN_NAME = "Grüße 名前 Ж 😀.bin"
# The App's operations the page may call.
OPERATIONS = {"CancelTransfer", "CheckForUpdates", "CheckServerConnection", "ConfirmQuit",
              "DownloadFile", "GetAdURL", "GetAppVersion", "GetDownloadInfo", "GetPathInfo",
              "IsTransferActive", "OpenEmail", "OpenURL", "SelectFile", "SelectFolder",
              "SelectSavePath", "UploadFile"}
CODE = "K7QM2X9PLR4T"
# Wine's first COM start-up in a process takes seconds.
START_TIMEOUT = 60


class Program:
    """One run of velmorin.exe, driven through the fake's two files."""

    def __init__(self, work, server_url=None):
        self.commands = os.path.join(work, "page-in.jsonl")
        self.records_file = os.path.join(work, "page-out.jsonl")
        open(self.commands, "w").close()
        env = dict(os.environ, WINEDEBUG="-all",
                   VELMORIN_FAKE_PAGE_IN=windows_path(self.commands),
                   VELMORIN_FAKE_PAGE_OUT=windows_path(self.records_file))
        env.pop("VELMORIN_SERVER", None)
        if server_url:
            env["VELMORIN_SERVER"] = server_url
        self.stdout = open(os.path.join(work, "stdout"), "w+b")
        self.stderr = open(os.path.join(work, "stderr"), "w+b")
        self.proc = subprocess.Popen(["wine", PROGRAM], env=env, stdout=self.stdout,
                                     stderr=self.stderr, stdin=subprocess.DEVNULL)
        self.next_id = 1

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.stdout.close()
        self.stderr.close()

    def send(self, **command):
        with open(self.commands, "a") as f:
            f.write(json.dumps(command) + "\n")

    def records(self):
        try:
            with open(self.records_file) as f:
                return [json.loads(line) for line in f if line.endswith("\n")]
        except FileNotFoundError:
            return []

    def wait_for(self, what, test, timeout=30):
        """The records once test(records) holds; fails after `timeout` s or
        when the program has ended without it."""
        deadline = time.monotonic() + timeout
        while True:
            records = self.records()
            if test(records):
                return records
            if self.proc.poll() is not None:
                raise AssertionError("the program ended (status %s) before %s; it recorded %s"
                                     % (self.proc.returncode, what, records[-5:]))
            if time.monotonic() > deadline:
                raise AssertionError("no %s within %d s; last records: %s"
                                     % (what, timeout, records[-5:]))
            time.sleep(0.05)

    def first(self, event, timeout=START_TIMEOUT, **fields):
        def match(r):
            return r["event"] == event and all(r.get(k) == v for k, v in fields.items())
        records = self.wait_for(event, lambda rs: any(match(r) for r in rs), timeout)
        return next(r for r in records if match(r))

    def post(self, method, *params):
        """Posts a call as the page runtime does; answers its id."""
        call_id = self.next_id
        self.next_id += 1
        text = json.dumps({"id": call_id, "method": method, "params": list(params)},
                          separators=(",", ":"))
        self.send(**{"do": "post", "text": text})
        return call_id

    def reply(self, call_id, timeout=60):
        def find(records):
            for r in records:
                m = r.get("message") or {}
                if r["event"] == "posted" and m.get("reply", {}).get("id") == call_id:
                    return m["reply"]
            return None
        return find(self.wait_for("the reply to call %d" % call_id, find, timeout))

    def call(self, method, *params, timeout=60):
        return self.reply(self.post(method, *params), timeout)

    def messages(self):
        """What the program posted to the page, in order."""
        return [r["message"] for r in self.records() if r["event"] == "posted"]

    def events(self, name=None):
        return [m["emit"] for m in self.messages()
                if "emit" in m and (name is None or m["emit"]["name"] == name)]

    def wait_exit(self, timeout=60):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError("the program did not end within %d s" % timeout)

    def errors(self):
        self.stderr.flush()
        self.stderr.seek(0)
        return self.stderr.read().decode(errors="replace").replace("\r\n", "\n")


def progress_before(messages, reply_id):
    """The progress events among `messages` before the reply to call
    `reply_id`: (name, payload) in order of arrival."""
    out = []
    for m in messages:
        if "reply" in m and m["reply"]["id"] == reply_id:
            return out
        if "emit" in m and m["emit"]["name"].endswith("-progress"):
            out.append((m["emit"]["name"], m["emit"]["args"][0]))
    raise AssertionError("no reply to call %d" % reply_id)


def x_window(name):
    """The X window ids with this exact title."""
    out = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^%s$" % name],
                         capture_output=True, text=True).stdout
    return out.split()


def x_geometry(window):
    out = subprocess.run(["xwininfo", "-id", window], capture_output=True, text=True,
                         check=True).stdout
    width = int(re.search(r"Width: (\d+)", out).group(1))
    height = int(re.search(r"Height: (\d+)", out).group(1))
    return width, height


class ProgramTest(unittest.TestCase):
    server = None
    proxy = None
    temp = None
    left_profile = None  # the first run's profile folder, kept open at its exit

    @classmethod
    def setUpClass(cls):
        if not PROGRAM or not os.path.exists(PROGRAM):
            raise AssertionError("VELMORIN_PROGRAM_EXE does not name the program: %r" % PROGRAM)
        if not os.path.exists(SERVER_BIN):
            raise AssertionError("no velmorin-server at %s (build the default preset's "
                                 "velmorin-server first)" % SERVER_BIN)
        for name in ("WINEPREFIX", "DISPLAY"):
            if not os.environ.get(name):
                raise AssertionError(name + " is not set (scripts/test_windows.sh sets it)")
        cls.server = Server("--upload-limit", "0", "--download-limit", "0",
                            "--miss-limit", "0").start()
        # Uploads stall after 1 MiB on one connection, so that a large one
        # can be caught running; the small transfers stay below.
        cls.proxy = HoldingProxy(cls.server.port, hold_up_after=1 << 20)
        cls.temp = wine_temp_folder()

    @classmethod
    def tearDownClass(cls):
        if cls.proxy:
            cls.proxy.close()
        if cls.server:
            cls.server.cleanup()

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="velmorin-win-program-")
        self.addCleanup(shutil.rmtree, self.work, True)
        os.makedirs(self.temp, exist_ok=True)

    def start(self, server_url=None, folder=None):
        program = Program(folder or self.work, server_url)
        self.addCleanup(program.close)
        return program

    def wait_for_window(self, title, timeout=30):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if x_window(title):
                return
            time.sleep(0.1)
        self.fail("no window %r appeared" % title)

    def temp_entries(self):
        return set(os.listdir(self.temp))

    def unix(self, windows):
        return subprocess.run(["winepath", "-u", windows], capture_output=True, text=True,
                              check=True).stdout.strip()

    def test_1_session_with_transfers_and_a_close_during_one(self):
        # Leftovers of earlier runs beside something that is not the program's.
        os.makedirs(os.path.join(self.temp, "velmorin_wv2_earlier", "Default"), exist_ok=True)
        for name in ("transfer_41.zip", "transfer_enc_42.bin", "transfer_notes.txt"):
            with open(os.path.join(self.temp, name), "wb") as f:
                f.write(b"x")
        self.addCleanup(lambda: os.path.exists(os.path.join(self.temp, "transfer_notes.txt"))
                        and os.remove(os.path.join(self.temp, "transfer_notes.txt")))

        started = time.monotonic()
        program = self.start("http://127.0.0.1:%d" % self.proxy.port)

        # Start-up: housekeeping ran before the web view was made, which got
        # this run's fresh folder as its user-data folder.
        env = program.first("environment")
        profile = env["user_data_dir"]
        self.assertRegex(profile, r"\\velmorin_wv2_[^\\]+$")
        self.assertTrue(env["exists"], env)
        siblings = set(env["siblings"])
        self.assertEqual(set(), {"velmorin_wv2_earlier", "transfer_41.zip",
                                 "transfer_enc_42.bin"} & siblings)
        self.assertIn("transfer_notes.txt", siblings)
        self.assertIn(profile.rsplit("\\", 1)[1], siblings)

        # The page runtime, injected before the page, offers the App's
        # operations, all of them.
        script = program.first("injected")["script"]
        config = json.loads(re.search(r"\((\{\"methods\".*\})\);\s*$", script).group(1))
        self.assertEqual(OPERATIONS, set(config["methods"]))

        # The start page, from the program's own files, with no-cache headers.
        page = program.first("asset")
        self.assertTrue(page["uri"].endswith("/index.html"), page)
        self.assertEqual(200, page["status"])
        self.assertEqual(NO_CACHE, {k: page["headers"].get(k) for k in NO_CACHE})
        self.assertTrue(page["head"].lower().startswith("<!doctype html"), page["head"])
        startup_seconds = time.monotonic() - started

        # The window, as Windows and as the X server see it.
        program.send(do="window")
        window = program.first("window")
        self.assertEqual("Velmorin", window["title"])
        self.assertEqual([0, 0, 640, 860], window["client"])
        self.assertTrue(window["resizable"] and window["caption"] and window["visible"], window)
        self.assertFalse(window["topmost"])
        frame_w = (window["outer"][2] - window["outer"][0]) - 640
        frame_h = (window["outer"][3] - window["outer"][1]) - 860
        self.assertEqual([540 + frame_w, 720 + frame_h], window["min_track"])
        self.assertEqual([0, 0, 640, 860], window["web_view_bounds"])
        self.assertEqual([255, 15, 31, 26], window["background"])
        # The program's own icon for the title bar, Alt+Tab and the taskbar.
        self.assertEqual(window["icon_metrics"][:2], window["icon"], window)
        self.assertEqual(window["icon_metrics"][2:], window["small_icon"], window)
        x_ids = x_window("Velmorin")
        self.assertEqual(1, len(x_ids), x_ids)
        self.assertEqual((640, 860), x_geometry(x_ids[0]))
        if SCREENSHOT:
            subprocess.run(["import", "-window", x_ids[0], SCREENSHOT], check=True)
            pixel = subprocess.run(["convert", SCREENSHOT + "[1x1+320+430]", "-format",
                                    "%[pixel:p{0,0}]", "info:"], capture_output=True,
                                   text=True, check=True).stdout
            self.assertIn("(15,31,26)", pixel.replace(" ", ""))

        # Bridge calls through the App.
        self.assertEqual({"id": 1, "ok": True, "value": "v3.1.0"},
                         program.call("GetAppVersion"))
        check = program.call("CheckServerConnection")
        self.assertEqual({"connected": True, "ssl": False,
                          "server_url": "http://127.0.0.1:%d" % self.proxy.port},
                         check["value"], check)
        unknown = program.call("NoSuchOperation")
        self.assertEqual({"id": unknown["id"], "ok": False,
                          "value": "unknown operation: NoSuchOperation"}, unknown)

        # The system's open-file dialog, shown on the window's thread for a
        # call that runs on a worker, with its default title; the file is
        # chosen by typing its path. (Each dialog costs 2 s under Wine without
        # a window manager, so one is shown.)
        picked = os.path.join(self.work, "picked.txt")
        open(picked, "w").close()
        call = program.post("SelectFile", "")
        self.wait_for_window("Wähle eine Datei")
        # The keys go to the focused window (XTEST): the dialog's name field.
        subprocess.run(["xdotool", "type", "--delay", "5", windows_path(picked)], check=True)
        subprocess.run(["xdotool", "key", "Return"], check=True)
        self.assertEqual({"id": call, "ok": True, "value": windows_path(picked)},
                         program.reply(call))

        # Files dropped onto the window reach the page through the App, names
        # outside every ANSI code page included, and the page can look at them.
        data = os.urandom(300 * 1024 + 17)
        source = os.path.join(self.work, FOREIGN_NAME)
        with open(source, "wb") as f:
            f.write(data)
        dropped = [windows_path(source), windows_path(os.path.join(self.work, "b c.txt"))]
        program.send(do="drop", x=10, y=20, files=dropped)
        program.wait_for("file-dropped", lambda _: program.events("file-dropped"))
        self.assertEqual([{"name": "file-dropped", "args": [dropped]}],
                         program.events("file-dropped"))
        info = program.call("GetPathInfo", dropped[0])
        self.assertEqual({"name": FOREIGN_NAME, "size_str": "300.0 KB", "is_dir": False},
                         info["value"], info)

        # An upload, then a download of it: the same bytes, each phase's
        # progress events in their order before each result (the upload
        # sends while the encryption writes, so the two phases interleave).
        mark = len(program.messages())
        upload = program.post("UploadFile", windows_path(source), CODE)
        uploaded = program.reply(upload)
        self.assertTrue(uploaded["ok"] and uploaded["value"].startswith("Erfolg"), uploaded)
        steps = progress_before(program.messages()[mark:], upload)
        names = [n for n, _ in steps]
        self.assertEqual({"encrypt-progress", "upload-progress"}, set(names), names)
        for name in ("encrypt-progress", "upload-progress"):
            percents = [p["percentage"] for n, p in steps if n == name]
            self.assertEqual(0, percents[0], (name, percents))
            self.assertEqual(100, percents[-1], (name, percents))
            self.assertEqual(percents, sorted(percents), name)

        info = program.call("GetDownloadInfo", CODE)
        self.assertTrue(info["ok"], info)
        self.assertEqual((FOREIGN_NAME, len(data), False),
                         (info["value"]["filename"], info["value"]["size"],
                          info["value"]["is_dir"]))
        target = os.path.join(self.work, "received.bin")
        mark = len(program.messages())
        download = program.post("DownloadFile", CODE, windows_path(target))
        downloaded = program.reply(download)
        self.assertTrue(downloaded["ok"] and downloaded["value"].startswith("Erfolg"), downloaded)
        with open(target, "rb") as f:
            self.assertTrue(f.read() == data, "the downloaded bytes differ from the sent ones")
        steps = progress_before(program.messages()[mark:], download)
        self.assertEqual({"download-progress"}, {n for n, _ in steps})
        self.assertEqual(100, steps[-1][1]["percentage"])

        # A close during a transfer is refused and asks the page, once per
        # request; the transfer goes on.
        big = os.path.join(self.work, "big.bin")
        with open(big, "wb") as f:
            f.write(os.urandom(4 << 20))
        transfer = program.post("UploadFile", windows_path(big), "Z4RP8WQ2NM6K")
        self.assertTrue(self.proxy.held.wait(60), "the large upload never reached the proxy")
        program.wait_for("upload progress", lambda _: any(
            e["args"][0]["step"] == "upload" for e in program.events("upload-progress")))
        program.send(do="close")
        program.wait_for("a close confirmation",
                         lambda _: program.events("confirm-close-transfer"))
        program.send(do="close")
        program.wait_for("a second close confirmation",
                         lambda _: len(program.events("confirm-close-transfer")) >= 2)
        # A round trip after both requests: nothing more was emitted for them.
        program.call("GetAppVersion")
        self.assertEqual([{"name": "confirm-close-transfer", "args": []}] * 2,
                         program.events("confirm-close-transfer"))
        self.assertIsNone(program.proc.poll(), "the window closed during the transfer")
        self.assertFalse([r for r in program.records() if r["event"] == "closed"])
        self.assertNotIn(transfer, [m["reply"]["id"] for m in program.messages() if "reply" in m])

        # The page's process dies: the program loads the page again, and
        # until the page answers, a close is asked in a message box of the
        # program's own, whose "No" lets the transfer run on.
        main_window = x_window("Velmorin")
        program.send(do="crash", kind=1)  # the renderer exited
        program.first("crashed")
        program.send(do="close")
        deadline = time.monotonic() + 30
        while len(x_window("Velmorin")) < 2:
            self.assertLess(time.monotonic(), deadline, "no close question appeared")
            time.sleep(0.1)
        box = [w for w in x_window("Velmorin") if w not in main_window][0]
        subprocess.run(["xdotool", "windowfocus", "--sync", box], capture_output=True)
        subprocess.run(["xdotool", "key", "--window", box, "n"], check=True)
        deadline = time.monotonic() + 30
        while len(x_window("Velmorin")) > 1:
            self.assertLess(time.monotonic(), deadline, "the close question stayed")
            time.sleep(0.1)
        self.assertIsNone(program.proc.poll(), "the window closed although the answer was No")
        self.assertNotIn(transfer, [m["reply"]["id"] for m in program.messages() if "reply" in m])
        # The page is back once it calls again.
        program.call("GetAppVersion")

        # The web view's browser keeps a file of the profile open (until
        # past the end of this run, below).
        program.send(do="hold", name="lock")
        program.first("held")

        # A second copy starts meanwhile: its housekeeping leaves what the
        # running one holds open, the upload's container and the profile.
        running = {n for n in self.temp_entries() if n.startswith("transfer_enc_")}
        self.assertEqual(1, len(running), running)
        second_work = os.path.join(self.work, "second")
        os.makedirs(second_work)
        second = self.start(folder=second_work)
        second_env = second.first("environment")
        self.assertTrue(second_env["exists"], second_env)
        self.assertLessEqual(running | {profile.rsplit("\\", 1)[1]}, set(second_env["siblings"]))
        second.first("asset")
        second.send(do="close")
        self.assertEqual(0, second.wait_exit())
        self.assertFalse(os.path.exists(self.unix(second_env["user_data_dir"])))
        self.assertIsNone(program.proc.poll(), "the first copy ended with the second")

        # The held profile folder cannot go at exit and stays for the next
        # start.
        program.post("ConfirmQuit")
        quit_at = time.monotonic()
        self.assertEqual(0, program.wait_exit())
        quit_seconds = time.monotonic() - quit_at
        self.assertNotIn("Error:", program.errors())
        self.assertTrue([r for r in program.records() if r["event"] == "closed"],
                        "the web view was not closed on the way out")
        # The cancelled upload took its temporary files with it.
        self.assertEqual([], sorted(n for n in self.temp_entries()
                                    if n.startswith("transfer_") and n != "transfer_notes.txt"))
        self.assertIn("transfer_notes.txt", self.temp_entries())
        left = self.unix(profile)
        self.assertTrue(os.path.isdir(left), "the held profile folder went all the same")
        type(self).left_profile = left
        print("\nstart-up to the page's answer %.1f s; ConfirmQuit to exit %.1f s "
              "(2.85 s of retries on the held folder)" % (startup_seconds, quit_seconds),
              file=sys.stderr)

    def test_2_next_start_removes_what_the_last_left_and_closes_when_idle(self):
        if self.left_profile is None:
            self.fail("the first run left no profile folder behind to clean up")
        # Without the environment variable the server comes from server.txt
        # beside the program, as an editor on Windows saves it.
        # Downloads stall after 1 MiB on one connection.
        proxy = HoldingProxy(self.server.port, hold_down_after=1 << 20)
        self.addCleanup(proxy.close)
        server_txt = os.path.join(os.path.dirname(PROGRAM), "server.txt")
        with open(server_txt, "wb") as f:
            f.write(b"http://127.0.0.1:%d///\r\n" % proxy.port)
        self.addCleanup(os.remove, server_txt)
        program = self.start()
        env = program.first("environment")
        self.assertFalse(os.path.exists(self.left_profile), "the earlier profile folder stayed")
        self.assertNotIn(os.path.basename(self.left_profile), env["siblings"])
        profile = self.unix(env["user_data_dir"])
        self.assertTrue(os.path.isdir(profile))
        program.first("asset")
        check = program.call("CheckServerConnection")
        self.assertEqual({"connected": True, "ssl": False,
                          "server_url": "http://127.0.0.1:%d" % proxy.port},
                         check["value"], check)

        # A close during a download asks the page; the page's cancel ends the
        # download, which leaves nothing in the target's folder.
        big = os.path.join(self.work, "big.bin")
        with open(big, "wb") as f:
            f.write(os.urandom(4 << 20))
        code = "W2X7PQ4MRT9K"
        sent = program.call("UploadFile", windows_path(big), code)
        self.assertTrue(sent["value"].startswith("Erfolg"), sent)
        into = os.path.join(self.work, "into")
        os.makedirs(into)
        download = program.post("DownloadFile", code, windows_path(os.path.join(into, "big.bin")))
        self.assertTrue(proxy.held.wait(60), "the download never reached the proxy")
        program.wait_for("download progress", lambda _: program.events("download-progress"))
        program.send(do="close")
        program.wait_for("a close confirmation",
                         lambda _: program.events("confirm-close-transfer"))
        self.assertIsNone(program.proc.poll(), "the window closed during the download")
        self.assertEqual({"id": program.next_id, "ok": True, "value": True},
                         program.call("CancelTransfer"))
        self.assertEqual({"id": download, "ok": True, "value": "Download abgebrochen."},
                         program.reply(download))
        self.assertEqual([], os.listdir(into))

        # Idle: the close button ends the program at once and asks nothing.
        program.send(do="close")
        self.assertEqual(0, program.wait_exit())
        self.assertEqual(1, len(program.events("confirm-close-transfer")))
        self.assertNotIn("Error:", program.errors())
        self.assertFalse(os.path.exists(profile), "the profile folder stayed after exit")


if __name__ == "__main__":
    unittest.main()
