"""velmorin-cli end to end: the real client against the real velmorin-server
on loopback.

Binaries come from the environment (set by CTest): VELMORIN_CLI_BIN and
VELMORIN_SERVER_BIN. Every test gets a work folder with its own TMPDIR, so a
temporary file left behind by the client is seen.
"""

import os
import pty
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import unittest
import zipfile

from velmorin_testing.cli_helpers import CODE_PATTERN, HoldingProxy, TransferWaits
from velmorin_testing.server_harness import Server

CLI = os.environ.get("VELMORIN_CLI_BIN", "")
NOT_FOUND = "Invalid pickup code or file not found (may be expired or already downloaded)!"


class CliTestCase(TransferWaits, unittest.TestCase):
    server = None

    @classmethod
    def setUpClass(cls):
        if not CLI or not os.path.exists(CLI):
            raise unittest.SkipTest("VELMORIN_CLI_BIN not set")
        # The server's default wait for an upload to begin: receivers here
        # start as soon as the sender has printed the code.
        cls.server = Server("--upload-limit", "0", "--download-limit", "0",
                            "--miss-limit", "0", "--upload-wait", "3s").start()

    @classmethod
    def tearDownClass(cls):
        if cls.server:
            cls.server.cleanup()

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="velmorin-cli-test-")
        self.addCleanup(shutil.rmtree, self.work, True)
        self.tmpdir = self.mkdir("tmp")
        self.env = dict(os.environ)
        self.env["TMPDIR"] = self.tmpdir
        self.env["VELMORIN_SERVER"] = self.url(self.server.port)

    # -- helpers ---------------------------------------------------------
    @staticmethod
    def url(port):
        return "http://127.0.0.1:%d" % port

    def mkdir(self, *parts):
        path = os.path.join(self.work, *parts)
        os.makedirs(path, exist_ok=True)
        return path

    def write(self, path, data):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def read(self, path):
        with open(path, "rb") as f:
            return f.read()

    def cli(self, *args, cwd=None, env=None, timeout=60):
        """Runs velmorin-cli with pipes; answers (status, stdout, stderr)."""
        proc = subprocess.run([CLI, *args], cwd=cwd or self.work, env=env or self.env,
                              capture_output=True, timeout=timeout)
        return proc.returncode, proc.stdout.decode(), proc.stderr.decode()

    def cli_on_terminal(self, *args, cwd=None, timeout=60):
        """Runs velmorin-cli with standard error on a pseudo-terminal;
        answers (status, stdout, what the terminal showed)."""
        master, slave = pty.openpty()
        proc = subprocess.Popen([CLI, *args], cwd=cwd or self.work, env=self.env,
                                stdout=subprocess.PIPE, stderr=slave)
        os.close(slave)
        shown = bytearray()

        def read_terminal():
            while True:
                try:
                    chunk = os.read(master, 4096)
                except OSError:  # EIO once the client has closed its side
                    return
                if not chunk:
                    return
                shown.extend(chunk)

        reader = threading.Thread(target=read_terminal)
        reader.start()
        out, _ = proc.communicate(timeout=timeout)
        reader.join(timeout)
        os.close(master)
        return proc.returncode, out.decode(), shown.decode()

    def send(self, path, **kwargs):
        status, out, err = self.cli("send", path, **kwargs)
        self.assertEqual(status, 0, err)
        code = out.strip()
        self.assertRegex(code, CODE_PATTERN)
        return code

    def assert_no_temporary_files(self):
        self.assertEqual(os.listdir(self.tmpdir), [])


class TransferTest(CliTestCase):
    def test_file_round_trip_prints_code_then_saves_it_once(self):
        data = os.urandom(3 * 1024 * 1024 + 17)
        source = self.write(os.path.join(self.work, "src", "report.bin"), data)

        # Progress goes to a terminal only; the code alone to standard output.
        status, out, shown = self.cli_on_terminal("send", source)
        self.assertEqual(status, 0, shown)
        code = out.strip()
        self.assertRegex(code, CODE_PATTERN)
        self.assertEqual(out, code + "\n")
        for part in ("\rEncrypting", "\rUploading", "100%", "MB/s",
                     "Success! 'report.bin' was uploaded end-to-end encrypted."):
            self.assertIn(part, shown)
        self.assert_no_temporary_files()

        inbox = self.mkdir("inbox")
        status, out, err = self.cli("receive", code, cwd=inbox)
        self.assertEqual(status, 0, err)
        self.assertEqual(out, "report.bin\n")
        self.assertEqual(self.read(os.path.join(inbox, "report.bin")), data)
        self.assertIn("Receiving 'report.bin' (3.0 MB)", err)
        self.assertIn("Success! 'report.bin' (3.0 MB) saved securely.", err)
        self.assertNotIn("\r", err)  # no progress bars into a pipe
        self.assert_no_temporary_files()

        # The server handed it out once.
        status, out, err = self.cli("receive", code, "-o", os.path.join(inbox, "again.bin"))
        self.assertEqual(status, 1)
        self.assertEqual(out, "")
        self.assertIn(NOT_FOUND, err)
        self.assertEqual(sorted(os.listdir(inbox)), ["report.bin"])

    def test_folder_arrives_as_its_zip_archive(self):
        files = {
            "a.txt": b"alpha\n",
            "sub/b.bin": os.urandom(200000),
            "sub/deeper/empty": b"",
            "Ünïcødé 名前.txt": "grüße".encode(),
        }
        folder = self.mkdir("Fotos")
        for name, content in files.items():
            self.write(os.path.join(folder, name), content)

        # The server named on the command line, not in the environment.
        env = dict(self.env)
        del env["VELMORIN_SERVER"]
        status, out, err = self.cli("--server", self.url(self.server.port), "send", folder, env=env)
        self.assertEqual(status, 0, err)
        self.assertIn("Success! 'Fotos.zip' was uploaded end-to-end encrypted.", err)
        code = out.strip()
        self.assert_no_temporary_files()

        inbox = self.mkdir("inbox")  # an existing folder: saved inside it
        status, out, err = self.cli("receive", code, "-o", inbox)
        self.assertEqual(status, 0, err)
        saved = os.path.join(inbox, "Fotos.zip")
        self.assertEqual(out, saved + "\n")
        self.assertIn("Receiving 'Fotos.zip'", err)
        self.assertIn("a folder packed as a ZIP archive", err)
        with zipfile.ZipFile(saved) as archive:
            self.assertIsNone(archive.testzip())
            got = {i.filename: archive.read(i) for i in archive.infolist() if not i.is_dir()}
        # Entries are named relative to the folder, which itself is not one.
        self.assertEqual(got, files)

    def test_existing_file_is_refused_before_download_and_replaced_with_force(self):
        data = b"the new content\n" * 1000
        code = self.send(self.write(os.path.join(self.work, "src", "notes.txt"), data))
        inbox = self.mkdir("inbox")
        existing = self.write(os.path.join(inbox, "notes.txt"), b"precious")

        status, out, err = self.cli("receive", code, cwd=inbox)
        self.assertEqual(status, 1, err)
        self.assertEqual(out, "")
        self.assertIn("already exists; use --force to overwrite it", err)
        self.assertEqual(self.read(existing), b"precious")

        # The refusal did not use up the transfer.
        status, out, err = self.cli("receive", code, "--force", cwd=inbox)
        self.assertEqual(status, 0, err)
        self.assertEqual(self.read(existing), data)
        self.assertEqual(sorted(os.listdir(inbox)), ["notes.txt"])

    def test_wrong_codes_and_unreachable_server_fail_without_leftovers(self):
        inbox = self.mkdir("inbox")
        cases = [
            (("receive", "ABCDEFGHJKLM"), NOT_FOUND),
            (("receive", " ABC "), "The pickup code must be at least 6 characters long!"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                status, out, err = self.cli(*args, cwd=inbox)
                self.assertEqual(status, 1, err)
                self.assertEqual(out, "")
                self.assertIn(message, err)
        self.assertEqual(os.listdir(inbox), [])

        closed = socket.create_server(("127.0.0.1", 0))
        dead_port = closed.getsockname()[1]
        closed.close()
        source = self.write(os.path.join(self.work, "src", "x.txt"), b"x" * 1000)
        status, out, err = self.cli("--server", self.url(dead_port), "send", source)
        self.assertEqual(status, 1)
        # The code comes before the upload; the status tells it is void.
        self.assertRegex(out.strip(), CODE_PATTERN)
        self.assertIn("Server unreachable!", err)
        self.assert_no_temporary_files()

    def test_usage(self):
        status, out, err = self.cli("--help")
        self.assertEqual(status, 0)
        self.assertIn("Examples:", out)
        status, out, err = self.cli("send")
        self.assertEqual(status, 1)
        self.assertIn("send needs exactly one PATH", err)
        self.assertIn("Try 'velmorin-cli --help'.", err)
        status, out, err = self.cli("send", os.path.join(self.work, "missing"))
        self.assertEqual(status, 1)
        self.assertIn("cannot read", err)


class OutputTest(CliTestCase):
    """Standard output that cannot be written: the command must not succeed."""

    def run_with_stdout(self, stdout, *args):
        proc = subprocess.run([CLI, *args], cwd=self.work, env=self.env, stdout=stdout,
                              stderr=subprocess.PIPE, timeout=60)
        return proc.returncode, proc.stderr.decode()

    def closed_pipe(self):
        """The writing end of a pipe whose reader has gone."""
        read_end, write_end = os.pipe()
        os.close(read_end)
        self.addCleanup(os.close, write_end)
        return write_end

    def test_send_whose_code_cannot_be_written_uploads_nothing(self):
        source = self.write(os.path.join(self.work, "src", "x.bin"), os.urandom(300000))
        for what in ("/dev/full", "closed pipe"):
            with self.subTest(stdout=what):
                before = set(self.server.stored())
                if what == "/dev/full":
                    with open("/dev/full", "wb") as full:
                        status, err = self.run_with_stdout(full, "send", source)
                else:
                    status, err = self.run_with_stdout(self.closed_pipe(), "send", source)
                self.assertEqual(status, 1, err)
                self.assertIn("cannot write the pickup code to standard output", err)
                self.assertNotIn("Success", err)
                self.assertEqual(set(self.server.stored()) - before, set())
                self.assert_no_temporary_files()

    def test_receive_whose_path_cannot_be_written_fails_and_keeps_the_file(self):
        data = os.urandom(100000)
        for what in ("/dev/full", "closed pipe"):
            with self.subTest(stdout=what):
                code = self.send(self.write(os.path.join(self.work, "src", "r.bin"), data))
                target = os.path.join(self.mkdir("inbox-" + what.replace(" ", "-")), "r.bin")
                if what == "/dev/full":
                    with open("/dev/full", "wb") as full:
                        status, err = self.run_with_stdout(full, "receive", code, "-o", target)
                else:
                    status, err = self.run_with_stdout(self.closed_pipe(), "receive", code,
                                                       "-o", target)
                self.assertEqual(status, 1, err)
                self.assertIn("saved to '%s', but cannot write that path" % target, err)
                self.assertEqual(self.read(target), data)


class InterruptTest(CliTestCase):
    """Ctrl-C while the network is stalled in the middle of a transfer."""

    def start_proxy(self, **limits):
        proxy = HoldingProxy(self.server.port, **limits)
        self.addCleanup(proxy.close)
        self.env["VELMORIN_SERVER"] = self.url(proxy.port)
        return proxy

    def test_ctrl_c_during_upload_exits_130_and_leaves_no_temporary_file(self):
        source = self.write(os.path.join(self.work, "src", "big.bin"), os.urandom(24 << 20))
        stored_before = self.server.stored()
        proxy = self.start_proxy(hold_up_after=2 << 20)
        proc = subprocess.Popen([CLI, "send", source], env=self.env, cwd=self.work,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        self.wait_until(proxy.held.is_set, what="the upload to stall")
        # The encrypted container is being sent from the temporary folder.
        self.assertEqual(len([n for n in os.listdir(self.tmpdir)
                              if n.startswith("transfer_enc_")]), 1)

        status, out, err, seconds = self.interrupt(proc)
        self.assertEqual(status, 130, err)
        self.assertRegex(out.strip(), CODE_PATTERN)  # written before the upload; void now
        self.assertIn("Transfer canceled.", err)
        self.assertLess(seconds, 5.0)
        self.assert_no_temporary_files()
        proxy.close()
        self.assertTrue(self.server.wait_incoming_empty())
        self.assertEqual(self.server.stored(), stored_before)
        print("\n  upload cancelled %.0f ms after SIGINT" % (seconds * 1000), file=sys.stderr)

    def test_ctrl_c_while_waiting_for_the_preview_exits_130(self):
        # The preview is not in the cancel registry; Ctrl-C reaches it anyway.
        proxy = self.start_proxy(hold_down_after=0)
        inbox = self.mkdir("inbox")
        proc = subprocess.Popen([CLI, "receive", "ABCDEFGHJKLM"], env=self.env, cwd=inbox,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        self.wait_until(proxy.held.is_set, what="the preview to stall")

        status, out, err, seconds = self.interrupt(proc)
        self.assertEqual(status, 130, err)
        self.assertEqual(out, "")
        self.assertIn("Operation cancelled.", err)
        self.assertLess(seconds, 5.0)
        self.assertEqual(os.listdir(inbox), [])

    def test_ctrl_c_during_download_exits_130_and_removes_the_partial_file(self):
        data = os.urandom(24 << 20)
        code = self.send(self.write(os.path.join(self.work, "src", "big.bin"), data))
        proxy = self.start_proxy(hold_down_after=4 << 20)
        inbox = self.mkdir("inbox")
        target = os.path.join(inbox, "big.bin")
        proc = subprocess.Popen([CLI, "receive", code], env=self.env, cwd=inbox,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        # Part of the plaintext has been written when the network stalls.
        self.wait_until(lambda: self.partial_plaintext(inbox) > 0, what="a partial file")
        self.assertFalse(os.path.exists(target) and os.path.getsize(target) > 0)
        self.wait_until(proxy.held.is_set, what="the download to stall")

        status, out, err, seconds = self.interrupt(proc)
        self.assertEqual(status, 130, err)
        self.assertEqual(out, "")
        self.assertIn("Download canceled.", err)
        self.assertLess(seconds, 5.0)
        self.assertEqual(os.listdir(inbox), [])
        self.assert_no_temporary_files()
        print("\n  download cancelled %.0f ms after SIGINT" % (seconds * 1000), file=sys.stderr)

    def test_killed_receive_leaves_no_plaintext_under_the_name_and_the_next_one_cleans_up(self):
        data = os.urandom(24 << 20)
        code = self.send(self.write(os.path.join(self.work, "src", "big.bin"), data))
        proxy = self.start_proxy(hold_down_after=4 << 20)
        inbox = self.mkdir("inbox")
        target = os.path.join(inbox, "big.bin")
        proc = subprocess.Popen([CLI, "receive", code], env=self.env, cwd=inbox,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        self.wait_until(lambda: self.partial_plaintext(inbox) > 0, what="a partial file")
        self.wait_until(proxy.held.is_set, what="the download to stall")
        proc.kill()
        proc.communicate(timeout=20)
        # Nothing under the name looks like the file: at most the empty
        # reservation.
        self.assertEqual(os.path.getsize(target) if os.path.exists(target) else 0, 0)
        proxy.close()

        self.env["VELMORIN_SERVER"] = self.url(self.server.port)
        other = self.send(self.write(os.path.join(self.work, "src", "small.txt"), b"small"))
        status, out, err = self.cli("receive", other, cwd=inbox)
        self.assertEqual(status, 0, err)
        self.assertEqual(self.partial_plaintext(inbox), 0)
        self.assertNotIn(True, [n.endswith(".part") for n in os.listdir(inbox)])


class SourceTest(CliTestCase):
    def test_a_file_shorter_than_its_reported_size_arrives_whole(self):
        path = "/sys/devices/system/cpu/online"
        try:
            with open(path, "rb") as f:
                data = f.read()
        except OSError:
            self.skipTest(path + " is not readable here")
        self.assertLess(len(data), os.stat(path).st_size)
        code = self.send(path)
        inbox = self.mkdir("inbox")
        status, out, err = self.cli("receive", code, cwd=inbox)
        self.assertEqual(status, 0, err)
        self.assertEqual(self.read(os.path.join(inbox, "online")), data)

    def test_a_hidden_sender_name_is_not_the_default_save_name(self):
        code = self.send(self.write(os.path.join(self.work, "src", ".bashrc"), b"alias x=y"))
        inbox = self.mkdir("inbox")
        status, out, err = self.cli("receive", code, cwd=inbox)
        self.assertEqual(status, 0, err)
        self.assertEqual(os.listdir(inbox), ["bashrc"])


class LivePickupTest(CliTestCase):
    """The receiver starts as soon as the sender has printed the code, while
    the upload is still running, and follows it."""

    def start_send(self, source, env=None):
        """Starts `send`; answers (process, code) once the code is printed."""
        proc = subprocess.Popen([CLI, "send", source], env=env or self.env, cwd=self.work,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        code = proc.stdout.readline().decode().strip()
        self.assertRegex(code, CODE_PATTERN)
        return proc, code

    def start_receive(self, code, inbox):
        proc = subprocess.Popen([CLI, "receive", code], env=self.env, cwd=inbox,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        return proc

    def test_receiver_started_at_the_code_gets_the_file_once(self):
        data = os.urandom(12 << 20)
        stored_before = self.server.stored()
        sender, code = self.start_send(self.write(os.path.join(self.work, "src", "live.bin"),
                                                  data))
        # Two receivers at once: one gets the file, the other finds nothing.
        inboxes = [self.mkdir("inbox1"), self.mkdir("inbox2")]
        receivers = [self.start_receive(code, inbox) for inbox in inboxes]
        results = [proc.communicate(timeout=60) + (proc.returncode,) for proc in receivers]
        _, sent_err = sender.communicate(timeout=60)
        self.assertEqual(sender.returncode, 0, sent_err.decode())
        statuses = sorted(status for _, _, status in results)
        self.assertEqual(statuses, [0, 1], results)
        for (out, err, status), inbox in zip(results, inboxes):
            if status == 0:
                self.assertEqual(self.read(os.path.join(inbox, "live.bin")), data)
            else:
                self.assertIn(NOT_FOUND, err.decode())
                self.assertEqual(os.listdir(inbox), [])
        # Delivered once: nothing of it is left on the server.
        self.assertTrue(self.server.wait_stored(stored_before))
        self.assertTrue(self.server.wait_incoming_empty())
        self.assert_no_temporary_files()

    def test_receiver_cut_by_the_network_goes_on_with_the_rest(self):
        from velmorin_testing.cut_proxy import Cut, CutProxy
        data = os.urandom(48 << 20)
        stored_before = self.server.stored()
        proxy = CutProxy("127.0.0.1", self.server.port).start()
        self.addCleanup(proxy.stop)
        # The preview goes through whole; the download is cut after 4 MiB.
        proxy.plan(Cut("down", 1 << 40), Cut("down", 4 << 20))
        sender, code = self.start_send(self.write(os.path.join(self.work, "src", "cut.bin"), data))
        inbox = self.mkdir("inbox")
        receiver = subprocess.Popen([CLI, "receive", code],
                                    env=dict(self.env, VELMORIN_SERVER=self.url(proxy.port)),
                                    cwd=inbox, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(lambda: receiver.poll() is None and receiver.kill())
        _, err = receiver.communicate(timeout=60)
        self.assertEqual(receiver.returncode, 0, err.decode())
        self.assertEqual(sender.wait(timeout=60), 0)
        self.assertEqual(self.read(os.path.join(inbox, "cut.bin")), data)
        self.assertEqual(proxy.pending(), 0)  # the download was cut
        self.assertTrue(self.server.wait_stored(stored_before))

    def test_sender_cut_or_cancelled_mid_upload_leaves_the_receiver_nothing(self):
        for how in ("cancel", "cut"):
            with self.subTest(how=how):
                data = os.urandom(24 << 20)
                proxy = HoldingProxy(self.server.port, hold_up_after=6 << 20)
                self.addCleanup(proxy.close)
                env = dict(self.env, VELMORIN_SERVER=self.url(proxy.port))
                sender, code = self.start_send(
                    self.write(os.path.join(self.work, "src", how + ".bin"), data), env)
                inbox = self.mkdir("inbox-" + how)
                receiver = self.start_receive(code, inbox)
                self.wait_until(proxy.held.is_set, what="the upload to stall")
                # The receiver follows what has arrived.
                self.wait_until(lambda: self.partial_plaintext(inbox) > 0,
                                what="the receiver to follow the upload")
                if how == "cancel":
                    self.assertEqual(self.interrupt(sender)[0], 130)
                else:
                    sender.kill()
                    sender.communicate(timeout=20)
                proxy.close()  # the server sees the upload's connection end
                out, err = receiver.communicate(timeout=60)
                self.assertNotEqual(receiver.returncode, 0, err.decode())
                self.assertEqual(out, b"")
                self.assertIn("Error during the transfer or the decryption!", err.decode())
                self.assertEqual(os.listdir(inbox), [])
                self.assertTrue(self.server.wait_incoming_empty())


if __name__ == "__main__":
    unittest.main()
