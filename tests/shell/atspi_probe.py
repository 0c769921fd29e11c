#!/usr/bin/python3
"""Looks at and operates the program's window through the accessibility bus.

Usage:
  atspi_probe.py dump               every node of the program: role|id|name|text
  atspi_probe.py press <id>         presses the page element with that id
  atspi_probe.py choose <path>      enters <path> into the open file chooser
                                    (its location entry must be showing),
                                    presses its accept button and waits until
                                    the chooser has closed
Exits 0 on success, 1 when the program, the element or the dialog is missing.
"""
import sys
import time

import pyatspi

APP_NAME = 'velmorin'


def children(acc):
    for i in range(acc.childCount):
        try:
            child = acc.getChildAtIndex(i)
        except Exception:
            continue
        if child is not None:
            yield child


def walk(acc, depth=0):
    if acc is None or depth > 60:
        return
    yield acc
    for child in children(acc):
        yield from walk(child, depth + 1)


def attribute(acc, key):
    try:
        for item in acc.getAttributes():
            if item.startswith(key + ':'):
                return item[len(key) + 1:]
    except Exception:
        pass
    return ''


def text_of(acc):
    try:
        t = acc.queryText()
        return t.getText(0, t.characterCount)
    except Exception:
        return ''


def file_chooser(app):
    """The program's open file chooser, or None."""
    return next((a for a in walk(app) if a.getRoleName() == 'file chooser'), None)


def chooser_entry(chooser):
    """The showing text entry of `chooser` that takes typing (its location
    entry, or a save dialog's name entry), or None."""
    for acc in walk(chooser):
        if acc.getRoleName() != 'text' or not acc.getState().contains(pyatspi.STATE_SHOWING):
            continue
        try:
            acc.queryEditableText()
        except NotImplementedError:
            continue
        return acc
    return None


def program():
    for app in pyatspi.Registry.getDesktop(0):
        if app is not None and app.name == APP_NAME:
            return app
    return None


def main(argv):
    app = program()
    if app is None:
        print('program not on the accessibility bus')
        return 1
    command = argv[1]
    if command == 'dump':
        for acc in walk(app):
            try:
                print('%s|%s|%s|%s' % (acc.getRoleName(), attribute(acc, 'id'), acc.name or '',
                                       text_of(acc).replace('\n', ' ')))
            except Exception:
                pass
        return 0
    if command == 'press':
        for acc in walk(app):
            if attribute(acc, 'id') == argv[2]:
                acc.queryAction().doAction(0)
                return 0
        print('no element with id %s' % argv[2])
        return 1
    if command == 'choose':
        chooser = file_chooser(app)
        if chooser is None:
            print('no file chooser')
            return 1
        entry = chooser_entry(chooser)
        if entry is None:
            print('no location entry')
            return 1
        entry.queryEditableText().setTextContents(argv[2])
        time.sleep(0.5)  # the chooser looks the typed path up before it accepts it
        button = next((a for a in walk(chooser)
                       if a.getRoleName() == 'push button' and a.name in ('Open', 'Select', 'Save')),
                      None)
        if button is None:
            print('no accept button')
            return 1
        button.queryAction().doAction(0)
        for _ in range(30):
            time.sleep(0.1)
            if not any(a.getRoleName() == 'file chooser' for a in children(app)):
                return 0
        print('the file chooser is still open')
        return 1
    print(__doc__)
    return 1


if __name__ == '__main__':
    sys.exit(main(sys.argv))
