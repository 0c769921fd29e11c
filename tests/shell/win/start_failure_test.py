"""velmorin.exe under Wine when its start fails: the program has no console,
so what ended it must be shown in a message box, once, before it exits as it
always does (status 0 and one "Error: " line on stderr).

Two starts: beside the fake loader made to fail (its web view's controller
cannot be made), and with no WebView2Loader.dll beside the program at all.

Environment: VELMORIN_PROGRAM_EXE (the copy beside the fake loader),
VELMORIN_SCREENSHOT_DIR (where the boxes' pictures go, optional), WINEPREFIX
and DISPLAY (scripts/test_windows.sh: an initialised prefix, an X server
without a window manager).
"""

import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest

PROGRAM = os.environ.get("VELMORIN_PROGRAM_EXE", "")
SHOTS = os.environ.get("VELMORIN_SCREENSHOT_DIR", "")
# Wine's first COM start-up in a process takes seconds.
TIMEOUT = 60


def visible_windows(title):
    out = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^%s$" % title],
                         capture_output=True, text=True).stdout
    return out.split()


def geometry(window):
    out = subprocess.run(["xwininfo", "-id", window], capture_output=True, text=True,
                         check=True).stdout
    return (int(re.search(r"Width: (\d+)", out).group(1)),
            int(re.search(r"Height: (\d+)", out).group(1)))


def is_box(window):
    """Smaller than the program's window (which may go meanwhile)."""
    try:
        return geometry(window)[0] < 640
    except subprocess.CalledProcessError:
        return False


class StartFailureTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not PROGRAM or not os.path.exists(PROGRAM):
            raise AssertionError("VELMORIN_PROGRAM_EXE does not name the program: %r" % PROGRAM)
        for name in ("WINEPREFIX", "DISPLAY"):
            if not os.environ.get(name):
                raise AssertionError(name + " is not set (scripts/test_windows.sh sets it)")

    def run_until_box(self, program, env, shot_name):
        """Starts `program`, waits for its message box, dismisses it and
        answers (exit status, stderr lines, the box's size)."""
        work = tempfile.mkdtemp(prefix="velmorin-start-failure-")
        self.addCleanup(shutil.rmtree, work, True)
        err_path = os.path.join(work, "stderr")
        with open(err_path, "wb") as err:
            proc = subprocess.Popen(["wine", program], env=dict(os.environ, WINEDEBUG="-all", **env),
                                    stdout=subprocess.DEVNULL, stderr=err,
                                    stdin=subprocess.DEVNULL)
        self.addCleanup(lambda: proc.poll() is None and (proc.kill(), proc.wait()))
        # The program's window may show first; the box is the small one.
        deadline = time.monotonic() + TIMEOUT
        boxes = []
        while not boxes:
            with open(err_path, errors="replace") as f:
                self.assertIsNone(proc.poll(), "the program ended without showing why: %s"
                                  % f.read())
            self.assertLess(time.monotonic(), deadline, "no message box appeared")
            time.sleep(0.1)
            boxes = [w for w in visible_windows("Velmorin") if is_box(w)]
        # The box alone: the program's window (if it had one) is gone.
        self.assertEqual(boxes, visible_windows("Velmorin"))
        self.assertEqual(1, len(boxes), boxes)
        size = geometry(boxes[0])
        if SHOTS:
            os.makedirs(SHOTS, exist_ok=True)
            subprocess.run(["import", "-window", "root", os.path.join(SHOTS, shot_name)],
                           check=True)
        # Until the user has read it, the program waits.
        self.assertIsNone(proc.poll())
        subprocess.run(["xdotool", "windowfocus", "--sync", boxes[0]], capture_output=True)
        subprocess.run(["xdotool", "key", "--window", boxes[0], "Return"], check=True)
        status = proc.wait(TIMEOUT)
        with open(err_path, errors="replace") as f:
            lines = [line for line in f.read().replace("\r\n", "\n").splitlines() if line]
        return status, lines, size

    def test_a_failing_web_view_is_shown_then_the_program_exits(self):
        status, lines, size = self.run_until_box(PROGRAM, {"VELMORIN_FAKE_FAIL": "controller"},
                                                 "start-failure-controller.png")
        self.assertEqual(0, status)
        self.assertEqual(["Error: the web view could not be made (0x80070005)"], lines)
        self.assertLess(size[0], 640, "a message box, not the program's window")

    def test_a_missing_loader_is_shown_then_the_program_exits(self):
        alone = tempfile.mkdtemp(prefix="velmorin-no-loader-")
        self.addCleanup(shutil.rmtree, alone, True)
        program = shutil.copy(PROGRAM, alone)
        status, lines, size = self.run_until_box(program, {}, "start-failure-no-loader.png")
        self.assertEqual(0, status)
        self.assertEqual(["Error: WebView2Loader.dll is missing beside the program"], lines)
        self.assertLess(size[0], 640)


if __name__ == "__main__":
    unittest.main()
