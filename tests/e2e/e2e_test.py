#!/usr/bin/python3
"""The whole system as people use it: a transfer server on loopback and two
program windows (sender and receiver) on a private X display, operated with
the keyboard and mouse through xdotool and the real GTK file dialogs, their
state read from the accessibility tree.

Usage: e2e_test.py <velmorin> <velmorin-server> [unittest arguments]
Screenshots of each step land in $E2E_SHOTS (default: the current folder).
"""
import os
import re
import shutil
import sys
import tempfile
import unittest
import zipfile

from session import Desktop, Gate, Program, Server, eventually

PROGRAM = SERVER = None
SHOTS = os.environ.get('E2E_SHOTS', os.getcwd())
CODE = re.compile(r'^[ABCDEFGHJKLMNPQRSTUVWXYZ23456789]{12}$')

# Texts of the page in English, the language of a window started in an
# English locale, and in German.
TEXT = {
    'encrypt': '🔒 Encrypt & Share Now',
    'download_ok': "Success! '%s' (%s) saved securely.",
    'wrong_code': 'Invalid pickup code or file not found (may be expired or already downloaded)!',
    'cancelled': 'Transfer cancelled.',
    'keep': 'Keep Running',
    'quit': 'Cancel & Exit',
}
GERMAN = {
    'download_ok': "Erfolg! '%s' (%s) sicher gespeichert.",
    'wrong_code': 'Falscher Abholcode oder Datei nicht gefunden (möglicherweise bereits '
                  'heruntergeladen oder abgelaufen)!',
}
LANGUAGE = 'en_US.UTF-8'
GERMAN_LANGUAGE = 'de_DE.UTF-8'

# The server badge is a coloured pill below the title that the accessibility
# tree does not expose; it sits here in the 640x860 window.
BADGE_BOX = '120x18+296+108'
BADGE_CENTRE = (355, 117)


def size_text(n):
    """A byte count as the program shows it."""
    if n < 1024:
        return '%d B' % n
    for unit in ('KB', 'MB', 'GB'):
        n /= 1024
        if n < 1024:
            return '%.1f %s' % (n, unit)
    return '%.1f TB' % (n / 1024)


def item_shown(program):
    """The prompt's icon and name of the chosen item."""
    return ' '.join(program.text('fileInfoBox').split())


PAGE_BACKGROUND = 'rgb(15,31,26)'


def ink(program, element_id):
    """'error' for red text in the element, 'success' for green text."""
    # The page background turns black, so that only the text's colour counts.
    r, g, _ = program.mean_colour(program.box(element_id),
                                  ['-fuzz', '10%', '-fill', 'black', '-opaque', PAGE_BACKGROUND])
    if r > g + 0.01:
        return 'error'
    if g > r + 0.01:
        return 'success'
    return 'other'


def wait_for_ink(program, element_id, expected, seconds=10):
    """Waits until the element's text shows in the expected colour: the
    colour changes with the status line's class, which the page may set a
    frame after the text."""
    program.wait_for(lambda: ink(program, element_id) == expected, seconds,
                     'the %s colour of %s' % (expected, element_id))


def wait_until_painted(program, element_id, seconds=10):
    """Waits until the element's pixels stop changing between two looks (a
    dialog that fades in), so that a screenshot shows it whole."""
    last = [None]

    def steady():
        colour = program.mean_colour(program.box(element_id))
        settled = colour == last[0]
        last[0] = colour
        return settled
    program.wait_for(steady, seconds, 'a steady picture of %s' % element_id)


def label_contrast(program, element_id):
    """The spread of brightness in the middle of the drop-down, where its
    label sits between the flag and the arrow: near 0 when the label's text
    is lost on the face it is drawn on."""
    w, h, x, y = [int(v) for v in program.box(element_id).replace('x', '+').split('+')]
    middle = '%dx%d+%d+%d' % (w * 3 // 10, h - 4, x + w * 4 // 10, y + 2)
    return program.measure(middle, '%[fx:standard_deviation]', ['-colorspace', 'Gray'])[0]


def badge(program):
    """'online' for a green server badge, 'offline' for a red one."""
    r, g, _ = program.mean_colour(BADGE_BOX)
    if g > 0.2 and g > r + 0.1:
        return 'online'
    if r > 0.2 and r > g + 0.05:
        return 'offline'
    return 'other'  # still checking, or not painted yet


class EndToEnd(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.desktop = Desktop()

    @classmethod
    def tearDownClass(cls):
        cls.desktop.close()

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix='velmorin_e2e_')
        self.server = Server(SERVER, self.root)
        self.gate = Gate(self.server.port)
        self.programs = []

    def tearDown(self):
        for p in self.programs:
            p.close()
        self.gate.close()
        self.server.stop()
        shutil.rmtree(self.root, ignore_errors=True)

    def start(self, name, language=LANGUAGE, server_url=None):
        p = Program(self.desktop, PROGRAM, self.root, name, server_url or self.server.url,
                    language, x=640 * len(self.programs))
        self.programs.append(p)
        return p

    def shot(self, program, name):
        program.screenshot(os.path.join(SHOTS, 'e2e_%s.png' % name))

    def payload(self, name, size):
        path = os.path.join(self.root, 'files', name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, 'wb') as f:
            f.write(os.urandom(size))
        return path

    def select_file(self, sender, path):
        """Picks path in the real file dialog and returns the prompt's code."""
        sender.press('btnSelectFile')
        sender.choose_in_dialog(path)
        return sender.wait_for(lambda: CODE.match(sender.text('passphrase')) and
                               sender.text('passphrase'), 10, 'the upload prompt')

    def receive(self, receiver, code):
        """Opens the download prompt, types code and presses Return."""
        receiver.press('showDownloadBtn')
        receiver.wait_for(lambda: receiver.showing('passphrase'), 10, 'the download prompt')
        receiver.type_keys(code)
        receiver.wait_for(lambda: receiver.text('passphrase') == code, 5, 'the typed code')
        receiver.key('Return')

    def save(self, receiver, name, shot=None):
        """Checks that the save dialog proposes name and saves there; returns
        the saved file's path."""
        dialog = receiver.dialog()
        proposed = receiver.wait_for(lambda: receiver.probe('chooser-name')[0].strip(), 5,
                                     'the proposed name')
        self.assertEqual(proposed, name)
        if shot:
            self.desktop.run(['import', '-window', dialog, os.path.join(SHOTS, shot)])
        saved = os.path.join(self.root, 'received', proposed)
        os.makedirs(os.path.dirname(saved), exist_ok=True)
        receiver.choose_in_dialog(saved)
        return saved

    def send(self, sender):
        """Presses the prompt's action button and waits for the success view."""
        self.assertEqual(sender.text('actionBtn'), TEXT['encrypt'])
        sender.press('actionBtn')
        sender.wait_for(lambda: sender.showing('btnDone') and sender.showing('successTitle'), 20,
                        'the success view')
        self.assertEqual(sender.leftovers(), [])
        self.assertEqual(len(self.server.stored_transfers()), 1, self.server.stored_files())

    def test_file_and_folder_go_from_sender_to_receiver(self):
        # The receiver runs in German, the sender in English.
        original = self.payload('Quartalsbericht 2026.pdf', 300 * 1024)
        sender = self.start('sender')
        receiver = self.start('receiver', language=GERMAN_LANGUAGE)

        code = self.select_file(sender, original)
        self.assertEqual(item_shown(sender), '📄 Quartalsbericht 2026.pdf (300.0 KB)')
        self.shot(sender, 'send_prompt')
        self.send(sender)
        self.shot(sender, 'send_success')

        self.receive(receiver, code)
        saved = self.save(receiver, 'Quartalsbericht 2026.pdf', 'e2e_save_dialog.png')
        expected = GERMAN['download_ok'] % ('Quartalsbericht 2026.pdf', '300.0 KB')
        receiver.wait_for(lambda: receiver.text('status') == expected, 20, 'the download result')
        self.shot(receiver, 'receive_done')
        with open(original, 'rb') as a, open(saved, 'rb') as b:
            self.assertTrue(a.read() == b.read(), 'the saved file differs from the original')
        self.assertEqual(receiver.leftovers(), [])
        self.assertEqual(sender.leftovers(), [])
        # A pickup code works once: the server has let go of the container,
        # and a second try is a wrong code that opens no save dialog.
        # What arrived before the cancel may be held as a partial upload
        # (never downloadable, gone after the partial TTL); nothing else.
        self.assertTrue(eventually(lambda: self.server.stored_transfers() == [], 5),
                        self.server.stored_files())
        self.assertLessEqual(len(self.server.stored_files()), 1, self.server.stored_files())
        self.receive(receiver, code)
        receiver.wait_for(lambda: receiver.text('status') == GERMAN['wrong_code'], 15,
                          'the wrong-code message for a used code')
        wait_for_ink(receiver, 'status', 'error')
        self.shot(receiver, 'used_code')
        self.assertEqual(receiver.dialog_count(), 0, 'a save dialog opened for a used code')
        receiver.press('cancelBtn')

        # A folder goes as one ZIP archive of its files.
        folder = os.path.join(self.root, 'files', 'Urlaub 2026')
        contents = {
            'Strand.jpg': os.urandom(150 * 1024),
            'notizen.txt': 'Sonnencreme, Hüte\n'.encode() * 400,
            'leer.txt': b'',
            'Abende/Hafen & Boote.png': os.urandom(20 * 1024),
        }
        for name, data in contents.items():
            path = os.path.join(folder, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, 'wb') as f:
                f.write(data)
        sender.press('btnDone')
        sender.press('btnSelectFolder')
        sender.choose_folder_in_dialog(folder)
        code = sender.wait_for(lambda: CODE.match(sender.text('passphrase')) and
                               sender.text('passphrase'), 10, 'the folder prompt')
        self.assertEqual(item_shown(sender), '📁 Urlaub 2026')
        self.shot(sender, 'send_folder_prompt')
        self.send(sender)

        self.receive(receiver, code)
        saved = self.save(receiver, 'Urlaub 2026.zip')
        receiver.wait_for(lambda: receiver.text('status').startswith("Erfolg! 'Urlaub"), 20,
                          'the folder result')
        self.assertEqual(receiver.text('status'),
                         GERMAN['download_ok'] % ('Urlaub 2026.zip', size_text(os.path.getsize(saved))))
        wait_for_ink(receiver, 'status', 'success')
        self.shot(receiver, 'receive_folder_done')
        with zipfile.ZipFile(saved) as archive:
            self.assertIsNone(archive.testzip())
            entries = {i.filename: archive.read(i) for i in archive.infolist() if not i.is_dir()}
        self.assertEqual(sorted(entries), sorted(contents))
        for name, data in contents.items():
            self.assertTrue(entries[name] == data, 'the archive\'s %s differs' % name)
        self.assertEqual(receiver.leftovers(), [])
        self.assertEqual(sender.leftovers(), [])

    def test_server_badge_and_wrong_code(self):
        receiver = self.start('receiver')
        receiver.wait_for(lambda: badge(receiver) == 'online', 15, 'the online badge')
        receiver.press('showDownloadBtn')
        receiver.wait_for(lambda: receiver.showing('passphrase'), 10, 'the download prompt')
        receiver.type_keys('ABCDEFGHJKLM')
        receiver.key('Return')
        receiver.wait_for(lambda: receiver.text('status') == TEXT['wrong_code'], 15,
                          'the wrong-code message')
        wait_for_ink(receiver, 'status', 'error')
        self.shot(receiver, 'wrong_code')
        self.assertGreater(label_contrast(receiver, 'appLangSelect'), 0.1,
                           'the language drop-down\'s label is not readable')
        self.assertEqual(receiver.dialog_count(), 0, 'a save dialog opened for a wrong code')

        self.server.stop()
        receiver.click_at(*BADGE_CENTRE)
        receiver.wait_for(lambda: badge(receiver) == 'offline', 15, 'the offline badge')
        self.shot(receiver, 'server_offline')

    def start_held_upload(self, sender):
        """Starts an upload through the shut gate, so that it stays in
        progress; returns when the transfer view shows."""
        self.select_file(sender, self.payload('held.bin', 4 << 20))
        self.gate.shut(after=1 << 20)  # the server has begun to store it
        sender.press('actionBtn')
        sender.wait_for(lambda: sender.showing('btnCancelTransfer'), 10, 'the transfer view')

    def test_cancel_during_upload(self):
        sender = self.start('sender', server_url=self.gate.url)
        self.start_held_upload(sender)
        sender.press('btnCancelTransfer')
        sender.wait_for(lambda: sender.text('status') == TEXT['cancelled'] and
                        sender.showing('btnSelectFile'), 10, 'the cancelled start view')
        self.assertFalse(sender.showing('btnCancelTransfer'))
        self.shot(sender, 'cancelled')
        self.assertTrue(eventually(lambda: sender.leftovers() == [], 5), sender.leftovers())
        # What arrived before the cancel may be held as a partial upload
        # (never downloadable, gone after the partial TTL); nothing else.
        self.assertTrue(eventually(lambda: self.server.stored_transfers() == [], 5),
                        self.server.stored_files())
        self.assertLessEqual(len(self.server.stored_files()), 1, self.server.stored_files())

    def test_closing_during_upload_asks_first(self):
        sender = self.start('sender', server_url=self.gate.url)
        self.start_held_upload(sender)
        sender.request_close()
        sender.wait_for(lambda: sender.text('btnCloseConfirmContinue') == TEXT['keep'], 10,
                        'the close confirmation')
        wait_until_painted(sender, 'btnCloseConfirmContinue')
        self.shot(sender, 'close_confirm')
        self.assertIsNone(sender.wait_exit(0.5), 'the program ended without asking')
        sender.press('btnCloseConfirmContinue')
        self.gate.open()
        sender.wait_for(lambda: sender.showing('btnDone'), 60, 'the upload to finish')
        self.assertIsNone(sender.proc.poll())
        self.assertEqual(len(self.server.stored_transfers()), 1, self.server.stored_files())

        sender.press('btnDone')
        self.start_held_upload(sender)
        sender.request_close()
        sender.wait_for(lambda: sender.text('btnCloseConfirmQuit') == TEXT['quit'], 10,
                        'the close confirmation')
        sender.press('btnCloseConfirmQuit')
        self.assertEqual(sender.wait_exit(15), 0, sender.stderr())
        self.assertEqual(os.listdir(sender.tmp), [])
        # Only the first, finished upload is stored.
        self.assertTrue(eventually(lambda: len(self.server.stored_transfers()) == 1, 5),
                        self.server.stored_files())


def main():
    global PROGRAM, SERVER
    PROGRAM, SERVER = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:], verbosity=2)


if __name__ == '__main__':
    main()
