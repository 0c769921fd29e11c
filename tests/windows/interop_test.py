"""velmorin-cli.exe under Wine against the Linux velmorin-server on loopback,
and the Linux velmorin-cli on the other end: what one sends, the other
receives byte for byte, in both directions; plus what only Windows has
(names outside the ANSI code page, paths beyond MAX_PATH, read-only
targets, Ctrl-C through the console control handler).

Environment (set by scripts/test_windows.sh): VELMORIN_WIN_CLI_BIN (the
.exe), VELMORIN_CLI_BIN and VELMORIN_SERVER_BIN (Linux), WINEPREFIX (a
throwaway prefix, initialised).
"""

import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import zipfile

from velmorin_testing.server_harness import Server
from velmorin_testing.cli_helpers import CODE_PATTERN, HoldingProxy, TransferWaits
from velmorin_testing.wine_paths import windows_path, wine_temp_folder

WIN_CLI = os.environ.get("VELMORIN_WIN_CLI_BIN", "")
LINUX_CLI = os.environ.get("VELMORIN_CLI_BIN", "")

# Outside every ANSI code page Wine may pick here (1252 and the like):
# CJK, Cyrillic next to Latin, and an emoji (a surrogate pair in UTF-16).
FOREIGN_NAME = "Grüße 名前 Ж 😀.bin"


def entries(folder):
    """The names in `folder`. A received file's Mark of the Web is a stream of
    that file, which Wine keeps as a file "<name>:Zone.Identifier" of its
    own: such names are left out."""
    return [n for n in os.listdir(folder) if ":" not in n]


def zip_entry_mtime(info):
    """The Unix seconds of an entry's extended-timestamp field (0x5455)."""
    extra = info.extra
    while len(extra) >= 4:
        header_id, size = struct.unpack("<HH", extra[:4])
        body = extra[4:4 + size]
        if header_id == 0x5455 and body and body[0] & 1:
            return struct.unpack("<i", body[1:5])[0]
        extra = extra[4 + size:]
    return None


class InteropTestCase(unittest.TestCase):
    server = None
    wine_temp = None

    @classmethod
    def setUpClass(cls):
        for name, path in (("VELMORIN_WIN_CLI_BIN", WIN_CLI), ("VELMORIN_CLI_BIN", LINUX_CLI)):
            if not path or not os.path.exists(path):
                raise unittest.SkipTest(name + " not set")
        if not os.environ.get("WINEPREFIX"):
            raise unittest.SkipTest("WINEPREFIX not set (scripts/test_windows.sh makes one)")
        cls.server = Server("--upload-limit", "0", "--download-limit", "0",
                            "--miss-limit", "0").start()
        cls.wine_temp = wine_temp_folder()

    @classmethod
    def tearDownClass(cls):
        if cls.server:
            cls.server.cleanup()

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="velmorin-win-interop-")
        self.addCleanup(shutil.rmtree, self.work, True)
        self.linux_tmp = os.path.join(self.work, "linux-tmp")
        os.makedirs(self.linux_tmp)
        # Wine keeps files of its own in TMPDIR and gives Windows programs
        # a temporary folder in the prefix: only the Linux client gets this
        # test's TMPDIR.
        self.env = dict(os.environ)
        self.env["VELMORIN_SERVER"] = "http://127.0.0.1:%d" % self.server.port
        self.env.setdefault("WINEDEBUG", "-all")

        os.makedirs(self.wine_temp, exist_ok=True)
        self.wine_temp_before = set(os.listdir(self.wine_temp))

    # -- helpers ---------------------------------------------------------
    def write(self, path, data):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def read(self, path):
        with open(path, "rb") as f:
            return f.read()

    def win(self, *args, cwd=None, timeout=120):
        proc = subprocess.run(["wine", WIN_CLI, *args], cwd=cwd or self.work, env=self.env,
                              capture_output=True, timeout=timeout)
        return proc.returncode, proc.stdout.decode(), proc.stderr.decode()

    def linux(self, *args, cwd=None, timeout=120):
        env = dict(self.env, TMPDIR=self.linux_tmp)
        proc = subprocess.run([LINUX_CLI, *args], cwd=cwd or self.work, env=env,
                              capture_output=True, timeout=timeout)
        return proc.returncode, proc.stdout.decode(), proc.stderr.decode()

    def code_of(self, result):
        status, out, err = result
        self.assertEqual(status, 0, err)
        code = out.strip()
        self.assertRegex(code, CODE_PATTERN)
        return code

    def assert_no_leftovers(self):
        self.assertEqual(os.listdir(self.linux_tmp), [])
        self.assertEqual(set(os.listdir(self.wine_temp)) - self.wine_temp_before, set())

    def make_folder(self):
        files = {
            "a.txt": b"alpha\n",
            "sub/b.bin": os.urandom(300000),
            "sub/deeper/empty": b"",
            "Ünïcødé 名前 😀.txt": "grüße".encode(),
        }
        folder = os.path.join(self.work, "src", "Fotos")
        for name, content in files.items():
            self.write(os.path.join(folder, name), content)
        os.makedirs(os.path.join(folder, "leer"))
        # Times the archive must carry, one per entry, set after writing.
        stamp = 1700000000
        for i, name in enumerate(sorted(files) + ["leer", "sub/deeper", "sub"]):
            path = os.path.join(folder, name)
            os.utime(path, (stamp + 101 * i, stamp + 101 * i))
        return folder, files

    def assert_folder_archive(self, zip_path, folder, files):
        with zipfile.ZipFile(zip_path) as archive:
            self.assertIsNone(archive.testzip())
            names = archive.namelist()
            expected = sorted(list(files) + ["leer/", "sub/", "sub/deeper/"],
                              key=lambda n: n.rstrip("/").encode())
            self.assertEqual(names, expected)
            for name, content in files.items():
                self.assertEqual(archive.read(name), content, name)
            for info in archive.infolist():
                seconds = int(os.stat(os.path.join(folder, info.filename.rstrip("/"))).st_mtime)
                self.assertEqual(zip_entry_mtime(info), seconds, info.filename)
                # The MS-DOS time in UTC, to two seconds.
                utc = time.gmtime(seconds)
                self.assertEqual(info.date_time,
                                 (*utc[:5], utc.tm_sec - utc.tm_sec % 2), info.filename)


class InteropTest(InteropTestCase):
    def test_file_from_windows_to_linux_and_back(self):
        data = os.urandom(5 * 1024 * 1024 + 123)
        source = self.write(os.path.join(self.work, "src", FOREIGN_NAME), data)

        code = self.code_of(self.win("send", windows_path(source)))
        self.assert_no_leftovers()
        inbox = os.path.join(self.work, "linux-inbox")
        os.makedirs(inbox)
        status, out, err = self.linux("receive", code, cwd=inbox)
        self.assertEqual(status, 0, err)
        self.assertEqual(out, FOREIGN_NAME + "\n")
        self.assertEqual(self.read(os.path.join(inbox, FOREIGN_NAME)), data)

        # And the Linux client's upload of it arrives on Windows.
        code = self.code_of(self.linux("send", os.path.join(inbox, FOREIGN_NAME)))
        win_inbox = os.path.join(self.work, "win-inbox")
        os.makedirs(win_inbox)
        status, out, err = self.win("receive", code, "-o", windows_path(win_inbox))
        self.assertEqual(status, 0, err)
        # UTF-8 on standard output and error, whatever the ANSI code page.
        self.assertEqual(out, windows_path(win_inbox) + "\\" + FOREIGN_NAME + "\r\n")
        self.assertIn("Receiving '%s'" % FOREIGN_NAME, err)
        self.assertIn("saved securely", err)
        self.assertEqual(self.read(os.path.join(win_inbox, FOREIGN_NAME)), data)
        self.assertEqual(entries(win_inbox), [FOREIGN_NAME])
        self.assert_no_leftovers()

    def test_folder_from_windows_opens_on_linux_with_names_and_times(self):
        folder, files = self.make_folder()
        status, out, err = self.win("send", windows_path(folder))
        self.assertIn("Success! 'Fotos.zip' was uploaded end-to-end encrypted.", err)
        code = self.code_of((status, out, err))
        self.assert_no_leftovers()

        inbox = os.path.join(self.work, "linux-inbox")
        os.makedirs(inbox)
        status, out, err = self.linux("receive", code, "-o", inbox)
        self.assertEqual(status, 0, err)
        self.assert_folder_archive(os.path.join(inbox, "Fotos.zip"), folder, files)

    def test_folder_from_linux_arrives_on_windows(self):
        folder, files = self.make_folder()
        code = self.code_of(self.linux("send", folder))
        inbox = os.path.join(self.work, "win-inbox")
        os.makedirs(inbox)
        status, out, err = self.win("receive", code, "-o", windows_path(inbox))
        self.assertEqual(status, 0, err)
        self.assertIn("a folder packed as a ZIP archive", err)
        self.assert_folder_archive(os.path.join(inbox, "Fotos.zip"), folder, files)
        self.assert_no_leftovers()


class WindowsPathTest(InteropTestCase):
    def test_paths_longer_than_max_path_send_and_receive(self):
        deep = os.path.join(self.work, *(["ordner-mit-langem-namen-" + "x" * 30] * 6))
        data = os.urandom(200000)
        source = self.write(os.path.join(deep, FOREIGN_NAME), data)
        self.assertGreater(len(windows_path(source)), 260)

        code = self.code_of(self.win("send", windows_path(source)))
        target = os.path.join(deep, "empfangen.bin")
        status, out, err = self.win("receive", code, "-o", windows_path(target))
        self.assertEqual(status, 0, err)
        self.assertEqual(self.read(target), data)
        self.assertEqual(sorted(entries(deep)), sorted([FOREIGN_NAME, "empfangen.bin"]))
        self.assert_no_leftovers()

    def test_read_only_target_is_refused_before_the_download_and_kept(self):
        data = os.urandom(100000)
        code = self.code_of(self.linux("send", self.write(os.path.join(self.work, "src", "a.bin"),
                                                           data)))
        inbox = os.path.join(self.work, "win-inbox")
        target = self.write(os.path.join(inbox, "a.bin"), b"keep me")
        # The Windows read-only attribute (Wine keeps it as the Unix mode).
        subprocess.run(["wine", "cmd", "/c", "attrib", "+r", windows_path(target)],
                       env=self.env, check=True, capture_output=True, timeout=120)
        status, out, err = self.win("receive", code, "-o", windows_path(target), "--force")
        self.assertEqual(status, 1, err)
        self.assertIn("cannot write", err)
        self.assertEqual(self.read(target), b"keep me")
        self.assertEqual(entries(inbox), ["a.bin"])
        # Refused before anything was fetched: the transfer is still there.
        os.chmod(target, 0o644)
        other = os.path.join(self.work, "linux-inbox")
        os.makedirs(other)
        status, out, err = self.linux("receive", code, "-o", other)
        self.assertEqual(status, 0, err)
        self.assertEqual(self.read(os.path.join(other, "a.bin")), data)
        self.assert_no_leftovers()


class CtrlCTest(TransferWaits, InteropTestCase):
    """SIGINT to the Wine process, which Wine hands to the program's console
    control handler as CTRL_C_EVENT, while the network is stalled."""

    interrupt_timeout = 30

    def start_proxy(self, **limits):
        proxy = HoldingProxy(self.server.port, **limits)
        self.addCleanup(proxy.close)
        self.env["VELMORIN_SERVER"] = "http://127.0.0.1:%d" % proxy.port
        return proxy

    def start_win(self, *args, cwd=None):
        proc = subprocess.Popen(["wine", WIN_CLI, *args], cwd=cwd or self.work, env=self.env,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        return proc

    def test_ctrl_c_during_upload_exits_130_and_leaves_nothing(self):
        source = self.write(os.path.join(self.work, "src", "big.bin"), os.urandom(24 << 20))
        proxy = self.start_proxy(hold_up_after=2 << 20)
        proc = self.start_win("send", windows_path(source))
        self.wait_until(proxy.held.is_set, timeout=60.0, what="the upload to stall")
        new = set(os.listdir(self.wine_temp)) - self.wine_temp_before
        self.assertEqual(len([n for n in new if n.startswith("transfer_enc_")]), 1, new)

        status, out, err, seconds = self.interrupt(proc)
        self.assertEqual(status, 130, err)
        self.assertRegex(out.strip(), CODE_PATTERN)  # written before the upload; void now
        self.assertIn("Transfer canceled.", err)
        # Wine takes some 50-90 ms to hand the signal to the handler. With a
        # wine server that is not persistent (test_windows.sh starts one
        # that is), the exit waits about 2 s for the server to shut down.
        self.assertLess(seconds, 1.5)
        self.assert_no_leftovers()
        print("\n  Wine upload cancelled %.0f ms after SIGINT" % (seconds * 1000), file=sys.stderr)

    def test_ctrl_c_during_download_exits_130_and_removes_the_partial_file(self):
        data = os.urandom(24 << 20)
        code = self.code_of(self.linux("send", self.write(os.path.join(self.work, "src", "b.bin"),
                                                           data)))
        proxy = self.start_proxy(hold_down_after=4 << 20)
        inbox = os.path.join(self.work, "win-inbox")
        os.makedirs(inbox)
        proc = self.start_win("receive", code, cwd=inbox)
        # Part of the plaintext has been written when the network stalls
        # (the preview's connection may stall first).
        self.wait_until(lambda: self.partial_plaintext(inbox) > 0, timeout=60.0,
                        what="a partial file")
        self.wait_until(proxy.held.is_set, timeout=60.0, what="the download to stall")

        status, out, err, seconds = self.interrupt(proc)
        self.assertEqual(status, 130, err)
        self.assertEqual(out, "")
        self.assertIn("Download canceled.", err)
        # Wine takes some 50-90 ms to hand the signal to the handler. With a
        # wine server that is not persistent (test_windows.sh starts one
        # that is), the exit waits about 2 s for the server to shut down.
        self.assertLess(seconds, 1.5)
        self.assertEqual(entries(inbox), [])
        self.assert_no_leftovers()
        print("\n  Wine download cancelled %.0f ms after SIGINT" % (seconds * 1000),
              file=sys.stderr)


if __name__ == "__main__":
    unittest.main()
