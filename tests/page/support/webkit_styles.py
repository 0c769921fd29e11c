#!/usr/bin/python3
"""Computed styles of the page in the program's own web engine (WebKitGTK).

Usage: webkit_styles.py <index.html> <json list of [name, selector, property]>
Loads the page from the file without running its script, and prints one JSON
object: for each name, the computed value of the property on the first
element that matches the selector (null when none matches). Run it under an
X server (xvfb-run). Chromium, which runs the other page tests, reads some
properties that this engine ignores, so those are checked here.
"""
import json
import sys

import gi

gi.require_version('Gtk', '3.0')
gi.require_version('WebKit2', '4.1')
from gi.repository import GLib, Gtk, WebKit2  # noqa: E402

SCRIPT = """(() => {
  const out = {};
  for (const [name, selector, property] of %s) {
    const el = document.querySelector(selector);
    out[name] = el ? getComputedStyle(el).getPropertyValue(property) : null;
  }
  return JSON.stringify(out);
})()"""


def main():
    page, queries = sys.argv[1], json.loads(sys.argv[2])
    result = {'status': 1}
    window = Gtk.OffscreenWindow()
    view = WebKit2.WebView()
    view.get_settings().set_enable_javascript_markup(False)
    window.add(view)
    window.show_all()

    def finished(obj, res):
        try:
            value = obj.evaluate_javascript_finish(res)
            print(value.to_string())
            result['status'] = 0
        except GLib.Error as err:
            print(err.message, file=sys.stderr)
        Gtk.main_quit()

    def changed(_view, event):
        if event == WebKit2.LoadEvent.FINISHED:
            view.evaluate_javascript(SCRIPT % json.dumps(queries), -1, None, None, None, finished)

    view.connect('load-changed', changed)
    view.load_uri(GLib.filename_to_uri(page, None))
    GLib.timeout_add_seconds(30, Gtk.main_quit)
    Gtk.main()
    return result['status']


if __name__ == '__main__':
    sys.exit(main())
