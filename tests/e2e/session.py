"""A private desktop for the program: an X display, a D-Bus session with the
accessibility bus, a transfer server on loopback and program windows, each
started as a user would and operated with xdotool and the accessibility tree.

Every child runs in a process group of its own and receives SIGTERM when the
test process dies, so a crashed run leaves nothing behind.
"""
import ctypes
import json
import os
import re
import select
import signal
import socket
import subprocess
import tempfile
import threading
import time

PROBE = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'window_probe.py')
PYTHON = '/usr/bin/python3'  # the interpreter that has the accessibility bindings

_libc = ctypes.CDLL(None, use_errno=True)


def _die_with_parent():
    os.setpgid(0, 0)
    _libc.prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG


def spawn(argv, env, out=subprocess.DEVNULL, err=subprocess.DEVNULL, inp=subprocess.DEVNULL, **kw):
    return subprocess.Popen(argv, env=env, stdin=inp, stdout=out, stderr=err,
                            preexec_fn=_die_with_parent, **kw)


def stop(proc, timeout=5):
    if proc is None or proc.poll() is not None:
        return
    proc.terminate()
    try:
        proc.wait(timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def eventually(condition, seconds, step=0.1):
    """Polls condition until it returns a true value or the time is up; returns
    the last value."""
    end = time.monotonic() + seconds
    while True:
        value = condition()
        if value or time.monotonic() > end:
            return value
        time.sleep(step)


def free_port():
    with socket.socket() as s:
        s.bind(('127.0.0.1', 0))
        return s.getsockname()[1]


class Desktop:
    def __init__(self):
        self.procs = []
        self.env = {k: v for k, v in os.environ.items() if k not in ('WAYLAND_DISPLAY', 'LANG',
                                                                      'LANGUAGE', 'LC_ALL')}
        read_fd, write_fd = os.pipe()
        xvfb = spawn(['Xvfb', '-displayfd', str(write_fd), '-screen', '0', '1280x1024x24',
                      '-nolisten', 'tcp', '-noreset'], self.env, pass_fds=(write_fd,))
        self.procs.append(xvfb)
        os.close(write_fd)
        number = b''
        while not number.endswith(b'\n'):
            chunk = os.read(read_fd, 16)
            if not chunk:
                break
            number += chunk
        os.close(read_fd)
        if not number.strip():
            raise RuntimeError('Xvfb did not start')
        self.env['DISPLAY'] = ':' + number.decode().strip()
        bus = spawn(['dbus-daemon', '--session', '--nofork', '--print-address=1'], self.env,
                    out=subprocess.PIPE)
        self.procs.append(bus)
        self.env['DBUS_SESSION_BUS_ADDRESS'] = bus.stdout.readline().decode().strip()
        self.procs.append(spawn(['/usr/libexec/at-spi-bus-launcher', '--launch-immediately'],
                                self.env))
        up = eventually(lambda: 'boolean true' in self.run(
            ['dbus-send', '--session', '--print-reply', '--dest=org.freedesktop.DBus',
             '/org/freedesktop/DBus', 'org.freedesktop.DBus.NameHasOwner',
             'string:org.a11y.Bus']), 30)
        if not up:
            raise RuntimeError('the accessibility bus did not start')

    def run(self, argv, timeout=20):
        r = subprocess.run(argv, env=self.env, stdin=subprocess.DEVNULL, capture_output=True,
                           text=True, timeout=timeout)
        self.last_status = r.returncode
        return r.stdout

    def close(self):
        for p in reversed(self.procs):
            stop(p)


class Server:
    """velmorin-server on a loopback port with a data folder of its own."""

    def __init__(self, binary, root):
        self.data = os.path.join(root, 'server-data')
        os.makedirs(self.data)
        self.port = free_port()
        self.log = open(os.path.join(root, 'server.log'), 'w')
        self.proc = spawn([binary, '--listen', '127.0.0.1', '--port', str(self.port), '--data',
                           self.data], os.environ.copy(), out=self.log, err=self.log)

        def listening():
            try:
                socket.create_connection(('127.0.0.1', self.port), 0.5).close()
                return True
            except OSError:
                return self.proc.poll() is not None
        eventually(listening, 10)
        if self.proc.poll() is not None:
            raise RuntimeError('the server did not start')

    @property
    def url(self):
        return 'http://127.0.0.1:%d' % self.port

    def stored_files(self):
        """Every file under the data folder (completed and partial uploads)."""
        found = []
        for dirpath, _, files in os.walk(self.data):
            found += [os.path.relpath(os.path.join(dirpath, f), self.data) for f in files]
        return sorted(found)

    def stored_transfers(self):
        """stored_files() without the partial uploads held for a sender to
        go on with (nobody can download those; they expire)."""
        return [f for f in self.stored_files() if not f.startswith("partial/")]

    def stop(self):
        stop(self.proc)
        self.log.close()


class Gate:
    """A loopback TCP relay in front of the server whose way in can be held
    shut: while shut, nothing the program sends reaches the server, so a
    transfer stays in progress for as long as a test needs it to."""

    def __init__(self, port):
        self._open = threading.Event()
        self._open.set()
        self._lock = threading.Lock()
        self._allowance = 0
        self._listener = socket.create_server(('127.0.0.1', 0))
        self.url = 'http://127.0.0.1:%d' % self._listener.getsockname()[1]
        self._target = port
        self._sockets = []
        threading.Thread(target=self._accept, daemon=True).start()

    def shut(self, after=0):
        """Lets `after` more bytes through to the server, then holds the rest."""
        with self._lock:
            self._allowance = after
        self._open.clear()

    def open(self):
        self._open.set()

    def _accept(self):
        while True:
            try:
                client, _ = self._listener.accept()
                server = socket.create_connection(('127.0.0.1', self._target))
            except OSError:
                return
            self._sockets += [client, server]
            threading.Thread(target=self._pump, args=(client, server, True), daemon=True).start()
            threading.Thread(target=self._pump, args=(server, client, False), daemon=True).start()

    def _take(self, wanted):
        with self._lock:
            n = min(self._allowance, wanted)
            self._allowance -= n
            return n

    def _pump(self, src, dst, gated):
        # Held bytes wait here, while src is still read: a peer that gives up
        # closes its side, and the other side is closed in turn.
        pending = b''
        try:
            while True:
                if pending:
                    n = len(pending) if not gated or self._open.is_set() else self._take(
                        len(pending))
                    if n:
                        dst.sendall(pending[:n])
                        pending = pending[n:]
                if not select.select([src], [], [], 0.05)[0]:
                    continue
                data = src.recv(65536)
                if not data:
                    break
                pending += data
        except OSError:
            pass
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def close(self):
        self._listener.close()
        for s in self._sockets:
            s.close()


class Program:
    """One velmorin window with its own temporary folder and home."""

    def __init__(self, desktop, binary, root, name, server_url, language, x=0):
        self.desktop = desktop
        self.tmp = os.path.join(root, name + '-tmp')
        home = os.path.join(root, name + '-home')
        os.makedirs(self.tmp)
        os.makedirs(home)
        env = dict(desktop.env, HOME=home, TMPDIR=self.tmp, LANG=language, LANGUAGE=language,
                   VELMORIN_SERVER=server_url)
        self.stderr_path = os.path.join(root, name + '.stderr')
        self.err = open(self.stderr_path, 'w')
        self.proc = spawn([binary], env, err=self.err)
        self.pid = self.proc.pid
        self._probe = None
        self._probe_started = 0.0
        self.window = eventually(lambda: self._main_window(), 30)
        if not self.window:
            raise RuntimeError('no window: ' + self.stderr())
        # Side by side: without a compositor a covered window shows nothing
        # in its screenshots.
        desktop.run(['xdotool', 'windowmove', '--sync', self.window, str(x), '0'])
        if not eventually(self._page_loaded, 60, 0.2):
            shot = os.path.join(os.environ.get('E2E_SHOTS', os.getcwd()), 'e2e_not_loaded.png')
            self.screenshot(shot)
            raise RuntimeError('the page did not load (window in %s): %s' % (shot, self.stderr()))

    def _page_loaded(self):
        # A program still starting can keep the probe waiting; a probe that
        # does not answer soon is replaced.
        if '|btnSelectFile|' in self.probe('dump', timeout=5)[0]:
            return True
        # A probe that found the program before its page joined the
        # accessibility tree can keep seeing the tree without it: every few
        # seconds, look the program up afresh with a new probe.
        now = time.monotonic()
        if now - self._probe_started > 4:
            self._stop_probe()
        return False

    def _main_window(self):
        out = self.desktop.run(['xdotool', 'search', '--all', '--onlyvisible', '--pid', str(self.pid),
                                '--name', '^Velmorin$'])
        return out.split()[0] if out.split() else None

    def stderr(self):
        with open(self.stderr_path) as f:
            return f.read()

    def probe(self, *args, timeout=20):
        """Runs a window_probe.py command on this program; returns its output
        and exit status. The commands go to one probe process that stays; one
        that does not answer in time is replaced."""
        if self._probe is not None and self._probe.poll() is not None:
            self._stop_probe()
        if self._probe is None:
            self._probe_started = time.monotonic()
            self._probe = spawn([PYTHON, '-B', PROBE, str(self.pid), 'serve'], self.desktop.env,
                                out=subprocess.PIPE, inp=subprocess.PIPE, text=True)
        try:
            self._probe.stdin.write(json.dumps(list(args)) + '\n')
            self._probe.stdin.flush()
            if select.select([self._probe.stdout], [], [], timeout)[0]:
                line = self._probe.stdout.readline()
                if line:
                    status, out = json.loads(line)
                    return out, status
        except (OSError, ValueError):
            pass
        self._stop_probe()
        return 'the probe did not answer', 1

    def _stop_probe(self):
        if self._probe is not None:
            stop(self._probe, 1)
            self._probe.stdin.close()
            self._probe.stdout.close()
            self._probe = None

    def dump(self):
        return self.probe('dump')[0]

    def text(self, element_id):
        """The text of the page element with that id ('' when absent)."""
        for line in self.dump().splitlines():
            parts = line.split('|', 3)
            if len(parts) == 4 and parts[1] == element_id:
                return parts[3] or parts[2]
        return ''

    def has_text(self, text):
        return text in self.dump()

    def showing(self, element_id):
        return ('|%s|' % element_id) in self.dump()

    def press(self, element_id):
        out, status = self.probe('press', element_id)
        if status != 0:
            raise AssertionError(out)

    def wait_for(self, predicate, seconds, what):
        value = eventually(predicate, seconds, 0.2)
        if not value:
            raise AssertionError('%s did not happen within %ss; page:\n%s' %
                                 (what, seconds, self.dump()))
        return value

    def click(self, element_id):
        """Moves the mouse onto the element and clicks it."""
        out, status = self.probe('where', element_id)
        if status != 0:
            raise AssertionError(out)
        x, y = out.split()
        self.desktop.run(['xdotool', 'mousemove', '--sync', x, y, 'click', '1'])

    def dialog(self, seconds=10):
        """The window id of the program's open dialog."""
        def find():
            out = self.desktop.run(['xdotool', 'search', '--all', '--onlyvisible', '--pid', str(self.pid),
                                    '--name', '.'])
            others = [w for w in out.split() if w != self.window]
            return others[0] if others else None
        return self.wait_for(find, seconds, 'a dialog')

    def dialog_count(self):
        out = self.desktop.run(['xdotool', 'search', '--all', '--onlyvisible', '--pid',
                                str(self.pid), '--name', '.'])
        return len([w for w in out.split() if w != self.window])

    def choose_in_dialog(self, path):
        """Types ctrl+L into the open dialog and enters path through it."""
        dialog = self.dialog()
        self.desktop.run(['xdotool', 'windowfocus', '--sync', dialog, 'key', 'ctrl+l'])
        return self.wait_for(lambda: self.probe('choose', path)[1] == 0, 8, 'choosing ' + path)

    def choose_folder_in_dialog(self, path):
        """Enters the folder path into the open folder dialog and selects it.
        The dialog opens on its list of recent files, where nothing but a
        recent item can be selected; Alt+Home first moves it into the home
        folder, where a typed location counts."""
        dialog = self.dialog()
        self.desktop.run(['xdotool', 'windowfocus', '--sync', dialog, 'key', 'alt+Home'])
        self.desktop.run(['xdotool', 'windowfocus', '--sync', dialog, 'key', 'ctrl+l'])
        return self.wait_for(lambda: self.probe('choose', path)[1] == 0, 8, 'choosing ' + path)

    def type_keys(self, text):
        self.desktop.run(['xdotool', 'windowfocus', '--sync', self.window])
        self.desktop.run(['xdotool', 'type', '--delay', '20', text])

    def key(self, name):
        self.desktop.run(['xdotool', 'windowfocus', '--sync', self.window, 'key', name])

    def screenshot(self, path):
        self.desktop.run(['import', '-window', self.window, path])

    def box(self, element_id):
        """The area of the page element with that id in the window, as
        ImageMagick geometry WxH+X+Y."""
        out, status = self.probe('box', element_id)
        if status != 0:
            raise AssertionError(out)
        return out.strip()

    def measure(self, box, fx, ops=()):
        """The ImageMagick fx expressions fx (a format string) evaluated over
        the window area box (WxH+X+Y), after the image operations ops."""
        shot = os.path.join(self.tmp, '..', 'colour-probe.png')
        self.screenshot(shot)
        out = self.desktop.run(['convert', shot, '-crop', box, '+repage'] + list(ops) +
                               ['-format', fx, 'info:'])
        os.remove(shot)
        return [float(v) for v in out.split()]

    def mean_colour(self, box, ops=()):
        """Mean red, green and blue (0..1) of the window area box, given as
        ImageMagick geometry WxH+X+Y, after the image operations ops."""
        return self.measure(box, '%[fx:mean.r] %[fx:mean.g] %[fx:mean.b]', ops)

    def click_at(self, x, y):
        """Clicks the window at x, y (window coordinates)."""
        self.desktop.run(['xdotool', 'mousemove', '--window', self.window, '--sync', str(x),
                          str(y), 'click', '1'])

    def request_close(self):
        send_delete_window(self.desktop.env['DISPLAY'], int(self.window, 0))

    def leftovers(self):
        """Names in the temporary folder other than this run's profile folder."""
        return sorted(n for n in os.listdir(self.tmp) if not n.startswith('velmorin_wv2_'))

    def wait_exit(self, seconds):
        try:
            return self.proc.wait(seconds)
        except subprocess.TimeoutExpired:
            return None

    def close(self):
        self._stop_probe()
        stop(self.proc)
        self.err.close()


class _ClientMessage(ctypes.Structure):
    _fields_ = [('type', ctypes.c_int), ('serial', ctypes.c_ulong), ('send_event', ctypes.c_int),
                ('display', ctypes.c_void_p), ('window', ctypes.c_ulong),
                ('message_type', ctypes.c_ulong), ('format', ctypes.c_int),
                ('data', ctypes.c_long * 5), ('pad', ctypes.c_long * 12)]


def send_delete_window(display_name, window):
    """Asks the window to close the way a window manager does (WM_DELETE_WINDOW)."""
    x11 = ctypes.CDLL('libX11.so.6')
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                               ctypes.c_void_p]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    dpy = x11.XOpenDisplay(display_name.encode())
    if not dpy:
        raise RuntimeError('cannot open display')
    ev = _ClientMessage()
    ev.type = 33  # ClientMessage
    ev.window = window
    ev.message_type = x11.XInternAtom(dpy, b'WM_PROTOCOLS', 0)
    ev.format = 32
    ev.data[0] = x11.XInternAtom(dpy, b'WM_DELETE_WINDOW', 0)
    ev.data[1] = 0  # CurrentTime
    x11.XSendEvent(dpy, window, 0, 0, ctypes.byref(ev))
    x11.XFlush(dpy)
    x11.XCloseDisplay(dpy)
