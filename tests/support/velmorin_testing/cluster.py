"""Several velmorin-server instances serving one store, as an operator runs
them: Redis for the shared claims, rate-limit windows and quota, three
instances, and HAProxy in front of them with the PROXY protocol; all on
loopback, all stopped again afterwards.

    with Cluster() as cluster:
        cluster.front.upload(token, data)     # through the balancer
        cluster.instances[1].download(token)  # one instance directly

The store the instances share is a parameter. By default it follows the
harness's store (VELMORIN_TEST_STORE): `SharedFolder` (every instance's
DiskStore on one folder) or, with "s3", `SharedBucket` (every instance on
one bucket of the object store the harness starts once per process, see
velmorin_testing.object_store). A store object needs `flags()` (the instance
flags that select it), `data` (a folder to hand to --data, or None),
`upload_started()` and `cleanup()`.

The balancer connects from BALANCER (the instances accept the PROXY
header from there only) and spreads requests round-robin, so consecutive
requests reach different instances. Test clients may connect from any
other 127.x address.

Run directly (python3 cluster.py [instances]) to start one and print where
it listens until interrupted.
"""

import copy
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time


from velmorin_testing import server_harness
from velmorin_testing.balancer import Haproxy, free_port, stop_process
from velmorin_testing.server_harness import Server

BALANCER = "127.0.0.250"
REDIS_SERVER = shutil.which("redis-server") or "/usr/bin/redis-server"


def wait_until(predicate, timeout, interval=0.02):
    """Polls `predicate` until it answers true; answers its last answer."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(interval)


class SharedFolder:
    """Every instance's DiskStore on one folder of this machine."""

    def __init__(self):
        self.data = tempfile.mkdtemp(prefix="velmorin-cluster-data-")

    def flags(self):
        return []

    def upload_started(self):
        """True once bytes of an upload in progress have reached the store."""
        incoming = os.path.join(self.data, "incoming")
        return any(os.path.getsize(os.path.join(incoming, name)) > 0
                   for name in os.listdir(incoming))

    def cleanup(self):
        shutil.rmtree(self.data, ignore_errors=True)


class SharedBucket(SharedFolder):
    """Every instance's object store on one bucket. The harness hands every
    server the object store's settings and the bucket that its --data folder
    stands for (server_harness.bucket_for), so that folder names the bucket
    here. Uploads go in parts of `part_size`, by default the store's
    smallest, so that a multipart upload is under way after a few MiB."""

    def __init__(self, part_size="5MiB"):
        if server_harness.STORE != "s3":
            raise AssertionError("SharedBucket needs VELMORIN_TEST_STORE=s3")
        super().__init__()
        self.part_size = part_size
        self.object_store = server_harness.object_store()
        self.bucket = server_harness.bucket_for(self.data)

    def flags(self):
        return ["--s3-part-size", self.part_size]

    def upload_started(self):
        return self.object_store.multipart_uploads(self.bucket) != []


def default_store():
    return SharedBucket() if server_harness.STORE == "s3" else SharedFolder()


class Redis:
    """redis-server on a free loopback port, persisting every write to its
    append-only file, so that a stop and start loses nothing."""

    def __init__(self):
        if not os.access(REDIS_SERVER, os.X_OK):
            raise AssertionError("redis-server is not installed (scripts/setup.sh)")
        self.dir = tempfile.mkdtemp(prefix="velmorin-redis-")
        self.port = free_port()
        self.proc = None

    @property
    def address(self):
        return "127.0.0.1:%d" % self.port

    def start(self):
        self.proc = subprocess.Popen(
            [REDIS_SERVER, "--port", str(self.port), "--bind", "127.0.0.1", "--dir", self.dir,
             "--save", "", "--appendonly", "yes", "--appendfsync", "always",
             "--daemonize", "no", "--protected-mode", "yes"],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        if not wait_until(self.ping, 10):
            self.proc.kill()
            raise AssertionError("redis-server did not start: %s" % self.proc.stdout.read())
        return self

    def ping(self):
        """True once Redis answers commands (it refuses them while loading)."""
        try:
            return self.command("PING") == "PONG"
        except (OSError, AssertionError):
            return False

    def command(self, *words):
        """One command over RESP; answers the reply (str, int, None or list)."""
        with socket.create_connection(("127.0.0.1", self.port), timeout=5) as sock:
            request = b"*%d\r\n" % len(words)
            for word in words:
                word = word if isinstance(word, bytes) else str(word).encode()
                request += b"$%d\r\n%s\r\n" % (len(word), word)
            sock.sendall(request)
            reader = sock.makefile("rb")
            return self._read_reply(reader)

    def _read_reply(self, reader):
        line = reader.readline().rstrip(b"\r\n")
        kind, rest = line[:1], line[1:]
        if kind == b"+":
            return rest.decode()
        if kind == b"-":
            raise AssertionError("redis: " + rest.decode())
        if kind == b":":
            return int(rest)
        if kind == b"$":
            if int(rest) < 0:
                return None
            data = reader.read(int(rest) + 2)
            return data[:-2].decode()
        if kind == b"*":
            return [self._read_reply(reader) for _ in range(int(rest))]
        raise OSError("redis: no reply")

    def stop(self):
        """Stops as an operator's restart does (it writes its file first)."""
        if self.proc is not None:
            stop_process(self.proc)
            self.proc.stdout.close()

    def cleanup(self):
        self.stop()
        shutil.rmtree(self.dir, ignore_errors=True)


class Front(Server):
    """The cluster as a client sees it: the harness's requests go to the
    balancer; the log and the stored transfers are the instances' together."""

    def __init__(self, cluster):
        first = cluster.instances[0]
        self.__dict__.update(copy.copy(first.__dict__))
        self.cluster = cluster
        self.port = cluster.balancer.port
        self.own_data = False

    def log(self):
        return "\n".join(instance.log() for instance in self.cluster.instances)

    @property
    def lines(self):
        return [line for instance in self.cluster.instances for line in instance.lines]

    def stop(self, *args, **kwargs):
        return [instance.stop(*args, **kwargs) for instance in self.cluster.instances][0]

    def cleanup(self):
        self.cluster.cleanup()


class Cluster:
    """Redis, `size` instances started with `flags` on `store`, and HAProxy."""

    def __init__(self, *flags, size=3, store=None, lease="2s"):
        self.flags = list(flags)
        self.size = size
        self.own_store = store is None
        self.store = store
        self.lease = lease
        self.redis = None
        self.instances = []
        self.balancer = None
        self.front = None

    def instance_flags(self):
        return (["--redis", self.redis.address, "--claim-lease", self.lease,
                 "--proxy-from", BALANCER + "/32"] + self.store.flags() + self.flags)

    def start(self):
        try:
            if self.store is None:
                self.store = default_store()
            self.redis = Redis().start()
            for _ in range(self.size):
                self.instances.append(Server(*self.instance_flags(), data=self.store.data))
                self.instances[-1].start()
            self.balancer = self.start_balancer()
            self.front = Front(self)
        except BaseException:
            self.cleanup()
            raise
        return self

    def restart(self, index):
        """Starts a new process for instance `index` (after it stopped)."""
        self.instances[index].cleanup()
        replacement = Server(*self.instance_flags(), data=self.store.data)
        replacement.start()
        self.instances[index] = replacement
        # The balancer knows instances by port: give it the new one.
        self.balancer.cleanup()
        self.balancer = self.start_balancer()
        self.front.port = self.balancer.port

    def start_balancer(self):
        return Haproxy([instance.port for instance in self.instances], source=BALANCER,
                       ipv6=True)

    def cleanup(self):
        if self.balancer is not None:
            self.balancer.cleanup()
            self.balancer = None
        for instance in self.instances:
            instance.cleanup()
        self.instances = []
        if self.redis is not None:
            self.redis.cleanup()
            self.redis = None
        if self.own_store and self.store is not None:
            self.store.cleanup()
            self.store = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.cleanup()


if __name__ == "__main__":
    with Cluster(size=int(sys.argv[1]) if len(sys.argv) > 1 else 3) as running:
        print("balancer 127.0.0.1:%d, redis %s, instances %s, data %s"
              % (running.balancer.port, running.redis.address,
                 [i.port for i in running.instances], running.store.data), flush=True)
        try:
            while True:
                time.sleep(3600)
        except KeyboardInterrupt:
            pass
