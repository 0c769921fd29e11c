"""A one-node Ceph cluster with its S3 gateway, started on loopback.

    with ObjectStore() as store:
        store.endpoint, store.access_key, store.secret_key, store.bucket

One monitor, one OSD on a memory-backed object store, and one gateway
(beast frontend), all run as child processes of the test from a temporary
folder with authentication between the daemons switched off (everything
listens on 127.0.0.1 only). The gateway's S3 user is created with random
test keys. stop_gateway()/start_gateway() take the S3 endpoint away and
bring it back on the same port, for outage tests.

Time runs fast for the gateway's background work: a lifecycle "day" lasts
10 seconds unless given otherwise (so an upload running longer than that is
aborted by the lifecycle rule for abandoned uploads), and deleted objects'
space is reclaimed after 10 seconds.

Run directly (python3 object_store.py) to start one and print its settings
until interrupted.
"""

import datetime
import hashlib
import hmac
import http.client
import os
import re
import secrets
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.parse
import urllib.request
import uuid


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def available():
    """True when the Ceph daemons this fixture needs are installed."""
    return all(shutil.which(p) for p in
               ("ceph-mon", "ceph-osd", "radosgw", "radosgw-admin", "monmaptool", "ceph"))


class ObjectStore:
    START_TIMEOUT = 120

    def __init__(self, bucket="velmorin", memory_bytes=2 << 30, lifecycle_day_seconds=10):
        self.memory_bytes = memory_bytes
        # None: lifecycle days are real days.
        self.lifecycle_day_seconds = lifecycle_day_seconds
        self.dir = tempfile.mkdtemp(prefix="velmorin-objstore-")
        self.mon_port = _free_port()
        self.rgw_port = _free_port()
        self.endpoint = "http://127.0.0.1:%d" % self.rgw_port
        self.access_key = "VELMORINTEST" + secrets.token_hex(4).upper()
        self.secret_key = secrets.token_hex(20)
        self.bucket = bucket
        self.region = "default"
        self.conf = os.path.join(self.dir, "ceph.conf")
        self.procs = {}

    # -- plumbing ----------------------------------------------------------
    def _write_conf(self):
        d = self.dir
        text = f"""[global]
fsid = {uuid.uuid4()}
mon host = v1:127.0.0.1:{self.mon_port}
public addr = 127.0.0.1
ms bind ipv6 = false
ms bind msgr2 = false
auth cluster required = none
auth service required = none
auth client required = none
osd pool default size = 1
osd pool default min size = 1
osd pool default pg num = 8
osd pool default pgp num = 8
osd pool default pg autoscale mode = off
osd crush chooseleaf type = 0
mon allow pool size one = true
mon allow pool delete = true
mon warn on pool no redundancy = false
mon max pg per osd = 1000
run dir = {d}/run
admin socket = {d}/run/$name.asok
log file = {d}/log/$name.log
pid file = {d}/run/$name.pid
keyring = {d}/keyring
crash dir = {d}/crash
osd objectstore = memstore
memstore device bytes = {self.memory_bytes}
osd data = {d}/$name
mon data = {d}/$name
osd crush update on start = false
osd class update on start = false
osd op num shards = 1
osd op num threads per shard = 2
rgw frontends = beast endpoint=127.0.0.1:{self.rgw_port}
rgw data = {d}/$name
rgw dns name = localhost
rgw thread pool size = 64
rgw enable usage log = false
rgw lc debug interval = {self.lifecycle_day_seconds or -1}
rgw gc obj min wait = 10
rgw gc processor period = 10
"""
        for sub in ("run", "log", "crash", "mon.a", "osd.0", "client.rgw"):
            os.makedirs(os.path.join(d, sub), exist_ok=True)
        with open(self.conf, "w") as f:
            f.write(text)

    def _run(self, *args, timeout=60):
        r = subprocess.run(args, capture_output=True, text=True, timeout=timeout)
        if r.returncode != 0:
            raise RuntimeError("%s failed (%d): %s%s" % (" ".join(args), r.returncode,
                                                         r.stdout, r.stderr))
        return r.stdout

    def _ceph(self, *args, timeout=60):
        return self._run("ceph", "-c", self.conf, "--connect-timeout", "20", *args,
                         timeout=timeout)

    def _spawn(self, name, *args):
        with open(os.path.join(self.dir, "log", name + ".out"), "a") as log:
            self.procs[name] = subprocess.Popen(args, stdout=log, stderr=subprocess.STDOUT,
                                                start_new_session=True)

    # -- life cycle --------------------------------------------------------
    def start(self, attempts=2):
        for attempt in range(attempts):
            try:
                self._start()
                return self
            except Exception:
                print(self.logs(), file=sys.stderr)
                self._stop_daemons()
                if attempt + 1 == attempts:
                    shutil.rmtree(self.dir, ignore_errors=True)
                    raise
                # Afresh, on other ports.
                shutil.rmtree(self.dir, ignore_errors=True)
                self.__init__(self.bucket, self.memory_bytes, self.lifecycle_day_seconds)
        return self

    def _start(self):
        self._write_conf()
        d = self.dir
        monmap = os.path.join(d, "monmap")
        self._run("ceph-authtool", "--create-keyring", os.path.join(d, "keyring"),
                  "--gen-key", "-n", "mon.", "--cap", "mon", "allow *")
        self._run("monmaptool", "--create", "--fsid",
                  self._conf_value("fsid"), "--addv", "a",
                  "[v1:127.0.0.1:%d]" % self.mon_port, monmap)
        self._run("ceph-mon", "-c", self.conf, "--mkfs", "-i", "a", "--monmap", monmap)
        self._spawn("mon.a", "ceph-mon", "-c", self.conf, "-i", "a", "-f")
        osd_uuid = str(uuid.uuid4())
        # The monitor may refuse commands for a moment after it starts
        # ("problem getting command descriptions"); the same uuid gives the
        # same OSD, so the call may be asked again.
        for tries_left in range(10, -1, -1):
            try:
                osd_id = self._ceph("osd", "new", osd_uuid).strip()
                break
            except RuntimeError:
                if tries_left == 0:
                    raise
                time.sleep(1)
        # Placed by hand: the OSD placing itself at start races with its
        # first map on some runs.
        self._ceph("osd", "crush", "add", "osd." + osd_id, "1.0", "host=localhost",
                   "root=default")
        self._run("ceph-osd", "-c", self.conf, "-i", osd_id, "--mkfs", "--osd-uuid", osd_uuid)
        self._spawn("osd.0", "ceph-osd", "-c", self.conf, "-i", osd_id, "-f")
        self._start_gateway_process()
        self._run("radosgw-admin", "-c", self.conf, "user", "create", "--uid", "velmorin",
                  "--display-name", "velmorin tests", "--access-key", self.access_key,
                  "--secret", self.secret_key, timeout=45)
        self._wait_for_gateway()

    def _conf_value(self, key):
        with open(self.conf) as f:
            for line in f:
                if line.startswith(key + " ="):
                    return line.split("=", 1)[1].strip()
        raise KeyError(key)

    def _start_gateway_process(self):
        self._spawn("client.rgw", "radosgw", "-c", self.conf, "-n", "client.rgw", "-f")

    def _wait_for_gateway(self):
        deadline = time.monotonic() + self.START_TIMEOUT
        while time.monotonic() < deadline:
            proc = self.procs.get("client.rgw")
            if proc is not None and proc.poll() is not None:
                raise RuntimeError("the gateway exited")
            try:
                urllib.request.urlopen(self.endpoint + "/", timeout=2).read()
                return
            except urllib.error.HTTPError:
                return  # answering
            except OSError:
                time.sleep(0.2)
        raise RuntimeError("the gateway did not answer in time")

    def stop_gateway(self):
        """Stops the S3 endpoint (the cluster behind it keeps running)."""
        self._kill("client.rgw")

    def start_gateway(self):
        self._start_gateway_process()
        self._wait_for_gateway()

    def _kill(self, name):
        proc = self.procs.pop(name, None)
        if proc is None:
            return
        if proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
            try:
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()

    def _stop_daemons(self):
        for name in ("client.rgw", "osd.0", "mon.a"):
            self._kill(name)

    def stop(self):
        self._stop_daemons()
        shutil.rmtree(self.dir, ignore_errors=True)

    def logs(self):
        out = []
        logdir = os.path.join(self.dir, "log")
        for name in sorted(os.listdir(logdir)) if os.path.isdir(logdir) else []:
            with open(os.path.join(logdir, name), errors="replace") as f:
                out.append("== %s ==\n%s" % (name, f.read()[-3000:]))
        return "\n".join(out)

    # -- S3 requests (Signature V4), for tests that look into the bucket ----
    def request(self, method, bucket, key="", query=None, body=b"", headers=None):
        """Answers (status, body bytes, headers with lower-case names)."""
        query = query or {}
        path = "/" + bucket + ("/" + key if key else "")
        now = datetime.datetime.now(datetime.timezone.utc)
        amz_date = now.strftime("%Y%m%dT%H%M%SZ")
        payload = hashlib.sha256(body).hexdigest()
        host = self.endpoint.split("://", 1)[1]
        hdrs = {"host": host, "x-amz-date": amz_date, "x-amz-content-sha256": payload}
        for k, v in (headers or {}).items():
            hdrs[k.lower()] = v
        quote = lambda v: urllib.parse.quote(v, safe="-_.~")
        canonical_query = "&".join("%s=%s" % (quote(k), quote(v)) for k, v in sorted(query.items()))
        names = sorted(hdrs)
        canonical = "\n".join([method, urllib.parse.quote(path, safe="/-_.~"), canonical_query,
                               "".join("%s:%s\n" % (n, hdrs[n].strip()) for n in names),
                               ";".join(names), payload])
        scope = "%s/%s/s3/aws4_request" % (amz_date[:8], self.region)
        to_sign = "\n".join(["AWS4-HMAC-SHA256", amz_date, scope,
                             hashlib.sha256(canonical.encode()).hexdigest()])
        key_bytes = ("AWS4" + self.secret_key).encode()
        for part in (amz_date[:8], self.region, "s3", "aws4_request"):
            key_bytes = hmac.new(key_bytes, part.encode(), hashlib.sha256).digest()
        signature = hmac.new(key_bytes, to_sign.encode(), hashlib.sha256).hexdigest()
        hdrs["authorization"] = ("AWS4-HMAC-SHA256 Credential=%s/%s, SignedHeaders=%s, "
                                 "Signature=%s" % (self.access_key, scope, ";".join(names),
                                                   signature))
        conn = http.client.HTTPConnection(host, timeout=30)
        try:
            target = urllib.parse.quote(path, safe="/-_.~")
            if query:
                target += "?" + "&".join(quote(k) + ("=" + quote(v) if v else "")
                                         for k, v in sorted(query.items()))
            conn.request(method, target, body=body, headers=hdrs)
            resp = conn.getresponse()
            return resp.status, resp.read(), {k.lower(): v for k, v in resp.getheaders()}
        finally:
            conn.close()

    def list_objects(self, bucket, prefix=""):
        """{key: size} of the objects under `prefix` ({} when the bucket is missing)."""
        out = {}
        token = None
        while True:
            query = {"list-type": "2", "prefix": prefix}
            if token:
                query["continuation-token"] = token
            status, body, _ = self.request("GET", bucket, query=query)
            if status == 404:
                return out
            if status != 200:
                raise RuntimeError("list %s: %d %s" % (bucket, status, body[:300]))
            text = body.decode()
            for entry in re.findall(r"<Contents>(.*?)</Contents>", text, re.S):
                key = re.search(r"<Key>(.*?)</Key>", entry).group(1)
                out[key] = int(re.search(r"<Size>(\d+)</Size>", entry).group(1))
            m = re.search(r"<NextContinuationToken>(.*?)</NextContinuationToken>", text)
            if "<IsTruncated>true</IsTruncated>" not in text or not m:
                return out
            token = m.group(1)

    def multipart_uploads(self, bucket):
        """Keys of the multipart uploads in progress in `bucket`."""
        status, body, _ = self.request("GET", bucket, query={"uploads": ""})
        if status == 404:
            return []
        if status != 200:
            raise RuntimeError("list uploads %s: %d %s" % (bucket, status, body[:300]))
        return re.findall(r"<Upload>.*?<Key>(.*?)</Key>", body.decode(), re.S)

    def settings(self, bucket=None):
        """The velmorin-server flags and environment that use this store."""
        flags = ["--store", "s3", "--s3-endpoint", self.endpoint, "--s3-bucket",
                 bucket or self.bucket, "--s3-region", self.region]
        env = {"VELMORIN_S3_ACCESS_KEY": self.access_key,
               "VELMORIN_S3_SECRET_KEY": self.secret_key}
        return flags, env

    # -- what velmorin-server keeps in a bucket -----------------------------
    TOMBSTONE_SIZE = 16  # a removal's marker, see server/s3_store.h

    def stored(self, bucket):
        """Tokens of the transfers in `bucket`."""
        return sorted(k[len("transfers/"):] for k, size in
                      self.list_objects(bucket, "transfers/").items()
                      if size != self.TOMBSTONE_SIZE)

    def unreferenced(self, bucket):
        """Multipart uploads in progress and data objects no transfer names:
        what an upload leaves while it runs, and nothing once it has ended."""
        pointers = self.list_objects(bucket, "transfers/")
        named = set()
        for key, size in pointers.items():
            if size != self.TOMBSTONE_SIZE:
                status, body, _ = self.request("GET", bucket, key)
                if status == 200:
                    named.add(body.decode())
        data = set(self.list_objects(bucket, "data/"))
        return sorted(self.multipart_uploads(bucket)) + sorted(data - named)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


if __name__ == "__main__":
    t0 = time.monotonic()
    with ObjectStore() as store:
        print("up after %.1f s: %s access %s secret %s" % (time.monotonic() - t0, store.endpoint,
                                                           store.access_key, store.secret_key),
              flush=True)
        try:
            signal.pause()
        except KeyboardInterrupt:
            pass
