"""Starts the real velmorin-server on loopback and talks HTTP to it.

The binary comes from the environment variable VELMORIN_SERVER_BIN (set by
CTest). Every server gets a free port (--port 0, read back from its start
line) and, unless given one, a temporary data folder of its own.

With VELMORIN_TEST_STORE=s3 the servers keep their transfers on an object
store instead (velmorin_testing.object_store, started once per test process):
each data folder stands for a bucket of its own, so a server started again
on the same folder finds the same transfers.
"""

import http.client
import os
import queue
import secrets
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest

SERVER_BIN = os.environ.get("VELMORIN_SERVER_BIN", "")
STORE = os.environ.get("VELMORIN_TEST_STORE", "disk")
# Flags of servers that hold cut-off uploads: on the object store only whole
# parts are held, so parts of the smallest size.
RESUMABLE_FLAGS = ["--s3-part-size", "5MiB"] if STORE == "s3" else []
_object_store = None


def object_store():
    """The object store the servers use in s3 mode, started on first use."""
    global _object_store
    if _object_store is None:
        import atexit
        from velmorin_testing.object_store import ObjectStore
        _object_store = ObjectStore().start()
        atexit.register(_object_store.stop)
    return _object_store


def bucket_for(data_dir):
    import hashlib
    return "t-" + hashlib.sha1(os.path.realpath(data_dir).encode()).hexdigest()[:24]


RATE_LIMIT_TEXT = "Rate limit reached: Too many requests. Please wait 5 minutes."  # default window


def partials(server):
    """The tokens whose cut-off uploads `server` holds."""
    if STORE == "s3":
        return sorted(key[len("partial/"):] for key in
                      object_store().list_objects(bucket_for(server.data), "partial/"))
    return sorted(os.listdir(os.path.join(server.data, "partial")))


def new_token():
    return secrets.token_hex(32)


class Server:
    """One velmorin-server process. Use as a context manager."""

    def __init__(self, *flags, data=None, preexec_fn=None, tls=None):
        self.flags = list(flags)
        self.own_data = data is None
        self.data = data or tempfile.mkdtemp(prefix="velmorin-server-test-")
        self.preexec_fn = preexec_fn
        self.tls = tls  # None or (cert_path, key_path, context)
        self.proc = None
        self.port = None
        self.lines = []
        self._lines_lock = threading.Lock()
        self._started = queue.Queue()

    # -- process ---------------------------------------------------------
    def start(self):
        args = [SERVER_BIN, "--listen", "127.0.0.1", "--port", "0", "--data", self.data]
        env = None
        if STORE == "s3":
            flags, s3_env = object_store().settings(bucket_for(self.data))
            args += flags
            env = dict(os.environ, **s3_env)
        if self.tls:
            args += ["--tls-cert", self.tls[0], "--tls-key", self.tls[1]]
        # Unknown tokens are answered at once unless a test asks for the
        # wait for an upload to begin.
        args += ["--upload-wait", "0"] + self.flags
        self.proc = subprocess.Popen(args, stderr=subprocess.PIPE, text=True,
                                     preexec_fn=self.preexec_fn, env=env)
        threading.Thread(target=self._read_stderr, daemon=True).start()
        try:
            # An object store's bucket set-up can take a while on a busy machine.
            line = self._started.get(timeout=15 if STORE == "disk" else 45)
        except queue.Empty:
            self.proc.kill()
            raise AssertionError("server did not start:\n" + self.log())
        if line is None:
            raise AssertionError("server exited at start:\n" + self.log())
        self.port = int(line.rsplit(" data ", 1)[0].rsplit(":", 1)[1])
        return self

    def _read_stderr(self):
        for line in self.proc.stderr:
            with self._lines_lock:
                self.lines.append(line.rstrip("\n"))
            if "listening on" in line:
                self._started.put(line.strip())
        self._started.put(None)

    def log(self):
        with self._lines_lock:
            return "\n".join(self.lines)

    def wait_for_log(self, needle, timeout=5.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if needle in self.log():
                return True
            time.sleep(0.02)
        return False

    def stop(self, sig=signal.SIGTERM, timeout=15):
        """Sends `sig` and answers the exit status."""
        if self.proc is None or self.proc.poll() is not None:
            return self.proc.returncode if self.proc else None
        self.proc.send_signal(sig)
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise AssertionError("server did not stop on %s" % sig)

    def cleanup(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        if self.own_data:
            shutil.rmtree(self.data, ignore_errors=True)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.cleanup()

    # -- storage as seen on disk ----------------------------------------
    def stored(self):
        if STORE == "s3":
            return object_store().stored(bucket_for(self.data))
        return sorted(os.listdir(os.path.join(self.data, "transfers")))

    def wait_stored(self, expected, timeout=5.0):
        """Waits until transfers/ holds exactly `expected` (a consuming download
        removes its transfer once the client has acknowledged the last byte,
        just after the client has it)."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline and self.stored() != sorted(expected):
            time.sleep(0.01)
        return self.stored() == sorted(expected)

    def incoming(self):
        if STORE == "s3":
            return object_store().unreferenced(bucket_for(self.data))
        return sorted(os.listdir(os.path.join(self.data, "incoming")))

    def wait_incoming_empty(self, timeout=5.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline and self.incoming():
            time.sleep(0.02)
        return self.incoming() == []

    # -- HTTP ------------------------------------------------------------
    def connection(self, source=None, timeout=30, host="127.0.0.1"):
        source_address = (source, 0) if source else None
        if self.tls:
            return http.client.HTTPSConnection(host, self.port, timeout=timeout,
                                               source_address=source_address,
                                               context=self.tls[2])
        return http.client.HTTPConnection(host, self.port, timeout=timeout,
                                          source_address=source_address)

    def request(self, method, target, body=None, headers=None, source=None, host="127.0.0.1"):
        """Answers (status, body bytes, headers dict with lower-case names)."""
        conn = self.connection(source, host=host)
        try:
            chunked = headers is not None and headers.get("Transfer-Encoding") == "chunked"
            conn.request(method, target, body=body, headers=headers or {},
                         encode_chunked=chunked)
            resp = conn.getresponse()
            data = resp.read()
            return resp.status, data, {k.lower(): v for k, v in resp.getheaders()}
        finally:
            conn.close()

    def upload(self, token, data, chunked=True, parts=None, source=None, block=256 * 1024,
               host="127.0.0.1"):
        """Uploads `data` as the client does: a chunked multipart form with the
        field "token" and then the file "myFile". `parts` replaces the list of
        (kind, name, value) parts."""
        boundary = secrets.token_hex(30)
        if parts is None:
            parts = [("field", "token", token), ("file", "myFile", data)]
        body = multipart_chunks(boundary, parts, block)
        headers = {"Content-Type": "multipart/form-data; boundary=" + boundary}
        if chunked:
            headers["Transfer-Encoding"] = "chunked"
        else:
            body = b"".join(body)
        return self.request("POST", "/upload", body=body, headers=headers, source=source,
                            host=host)

    def download(self, token, preview=False, source=None, host="127.0.0.1"):
        target = "/download?token=" + token + ("&preview=1" if preview else "")
        return self.request("GET", target, source=source, host=host)


def multipart_head(boundary, kind, name):
    if kind == "file":
        return ("--%s\r\nContent-Disposition: form-data; name=\"%s\"; filename=\"encrypted.bin\""
                "\r\nContent-Type: application/octet-stream\r\n\r\n" % (boundary, name)).encode()
    return ("--%s\r\nContent-Disposition: form-data; name=\"%s\"\r\n\r\n"
            % (boundary, name)).encode()


def multipart_chunks(boundary, parts, block=256 * 1024, closing=True):
    """Yields a form-data body in blocks."""
    chunks = []
    for kind, name, value in parts:
        if isinstance(value, str):
            value = value.encode()
        chunks.append(multipart_head(boundary, kind, name))
        for i in range(0, len(value), block):
            chunks.append(value[i:i + block])
        chunks.append(b"\r\n")
    if closing:
        chunks.append(("--%s--\r\n" % boundary).encode())
    return chunks


def raw_upload_start(server, token, boundary):
    """Opens a socket and sends the headers and the start of a chunked upload
    form, up to the beginning of the file's bytes. Answers the socket."""
    sock = socket.create_connection(("127.0.0.1", server.port), timeout=10)
    sock.sendall(("POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                  "Content-Type: multipart/form-data; boundary=%s\r\n"
                  "Transfer-Encoding: chunked\r\n\r\n" % boundary).encode())
    send_chunk(sock, multipart_head(boundary, "field", "token") + token.encode() + b"\r\n"
               + multipart_head(boundary, "file", "myFile"))
    return sock


def send_chunk(sock, data):
    sock.sendall(b"%x\r\n" % len(data) + data + b"\r\n")


# With VELMORIN_TEST_CLUSTER=1, ServerTestCase.start_server starts three
# instances on one store behind a load balancer (velmorin_testing.cluster) and
# answers the balancer's side of them, so that the same tests check the
# scaled-out set-up.
CLUSTER = os.environ.get("VELMORIN_TEST_CLUSTER") == "1"


class ServerTestCase(unittest.TestCase):
    """Fails early with a clear message when the binary is not given."""

    @classmethod
    def setUpClass(cls):
        if not SERVER_BIN or not os.access(SERVER_BIN, os.X_OK):
            raise AssertionError("VELMORIN_SERVER_BIN does not name the server binary")

    def start_server(self, *flags, **kwargs):
        if CLUSTER:
            if kwargs:
                self.skipTest("needs one server process (%s)" % ", ".join(sorted(kwargs)))
            return self.start_cluster(*flags).front
        server = Server(*flags, **kwargs)
        self.addCleanup(server.cleanup)
        return server.start()

    def start_cluster(self, *flags, **options):
        """Redis, three instances started with `flags` and HAProxy (see
        velmorin_testing.cluster), stopped with the test."""
        from velmorin_testing.cluster import Cluster
        cluster = Cluster(*flags, **options)
        self.addCleanup(cluster.cleanup)
        return cluster.start()

    def make_certificate(self):
        """A fresh self-signed certificate for 127.0.0.1: (cert path, key path)."""
        folder = tempfile.mkdtemp(prefix="velmorin-tls-")
        self.addCleanup(shutil.rmtree, folder, True)
        cert, key = os.path.join(folder, "cert.pem"), os.path.join(folder, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1", "-subj",
                        "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                        "-keyout", key, "-out", cert],
                       check=True, capture_output=True)
        return cert, key
