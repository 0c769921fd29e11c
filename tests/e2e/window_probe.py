#!/usr/bin/python3
"""The program's accessibility probe, narrowed to one process.

Usage: window_probe.py <pid> dump|press <id>|choose <path>|chooser-name|where <id>|box <id>
       window_probe.py <pid> serve
Two instances of the program run side by side and share their name on the
accessibility bus; this picks the one with the given process id and then
hands over to the shell tests' probe. `chooser-name` prints the text of the
open file chooser's name entry (the proposed file name of a save dialog);
`where` prints the screen position of the centre of the element with that id,
`box` its area in the window as ImageMagick geometry (WxH+X+Y).

`serve` answers one command after another, which spares each one the start
of an interpreter with the accessibility bindings: it reads a JSON list of
the command's arguments per line and writes a JSON list [exit status,
output] per line. Nothing is cached between commands: every answer reads
the program's tree afresh.
"""
import contextlib
import io
import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'shell'))
import atspi_probe  # noqa: E402
import pyatspi  # noqa: E402
from gi.repository import Atspi  # noqa: E402


def program_with_pid(pid):
    for app in pyatspi.Registry.getDesktop(0):
        try:
            if app is not None and app.name == atspi_probe.APP_NAME and app.get_process_id() == pid:
                return app
        except Exception:
            continue
    return None


def chooser_name(app):
    chooser = atspi_probe.file_chooser(app)
    if chooser is None:
        print('no file chooser')
        return 1
    entry = atspi_probe.chooser_entry(chooser)
    if entry is None:
        print('no name entry')
        return 1
    print(atspi_probe.text_of(entry))
    return 0


def serve(pid):
    """Answers commands from stdin until it closes (see above)."""
    found = {}

    def program():
        app = found.get('app')
        if app is None:
            pyatspi.Registry.getDesktop(0).clear_cache()
            app = program_with_pid(pid)
            if app is None:
                return None
            # Answers come from the program, not from what earlier commands saw.
            app.set_cache_mask(Atspi.Cache.NONE)
            found['app'] = app
        app.clear_cache()
        return app

    for line in sys.stdin:
        out = io.StringIO()
        try:
            with contextlib.redirect_stdout(out):
                status = run(json.loads(line), program)
        except Exception as e:  # a failed call on the bus ends this command only
            status = 1
            out.write('%s: %s\n' % (type(e).__name__, e))
        sys.stdout.write(json.dumps([status, out.getvalue()]) + '\n')
        sys.stdout.flush()
    return 0


def main(argv):
    pid = int(argv[1])
    if argv[2] == 'serve':
        return serve(pid)
    return run(argv[2:], lambda: program_with_pid(pid))


def run(args, program):
    """Runs one command (args as after the pid on the command line) on the
    program that program() returns; returns the exit status."""
    argv = [sys.argv[0]] + args
    atspi_probe.program = program
    if argv[1] == 'chooser-name':
        app = atspi_probe.program()
        if app is None:
            print('program not on the accessibility bus')
            return 1
        return chooser_name(app)
    if argv[1] in ('where', 'box'):
        app = atspi_probe.program()
        for acc in atspi_probe.walk(app) if app is not None else []:
            if atspi_probe.attribute(acc, 'id') == argv[2]:
                if argv[1] == 'where':
                    x, y, w, h = acc.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
                    print('%d %d' % (x + w // 2, y + h // 2))
                else:
                    x, y, w, h = acc.queryComponent().getExtents(pyatspi.WINDOW_COORDS)
                    print('%dx%d+%d+%d' % (w, h, x, y))
                return 0
        print('no element with id %s' % argv[2])
        return 1
    return atspi_probe.main(argv)


if __name__ == '__main__':
    sys.exit(main(sys.argv))
