"""Checks the Windows installer.

    check_msi.py tables MSI VERSION PROGRAM_EXE [EXE...]
        Lists the tables with msitools' msiinfo and checks them: product
        properties, the files (each byte for byte the built one) in
        Program Files\\Velmorin, the programs without debug information but
        naming their symbol files beside them, the Start-menu entry that starts the program,
        the Add or Remove Programs entry and the major upgrade.
    check_msi.py wine RUNNER MSI VERSION PROGRAM_EXE [EXE...]
        Installs it quietly under Wine (RUNNER runs a Windows program), checks
        the installed files, the Start-menu entry and the Add or Remove
        Programs entry, runs the uninstall command that entry names and checks
        that everything is gone again.
"""

import filecmp
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import unittest
import uuid
import zlib

MODE = sys.argv[1]
if MODE == "wine":
    RUNNER = sys.argv[2]
    del sys.argv[2]
MSI, VERSION, PROGRAM = os.path.abspath(sys.argv[2]), sys.argv[3], sys.argv[4]
EXES = [PROGRAM] + sys.argv[5:]
UPGRADE_CODE = "{E5C75CDE-92DF-4CCE-AB79-4F1CE73B503D}"
COMPONENT_64BIT = 256


def msiinfo(*args):
    # In a folder of its own: exporting a table with binary columns (Icon)
    # writes them into the current folder.
    with tempfile.TemporaryDirectory() as folder:
        return subprocess.run(["msiinfo", *args], check=True, capture_output=True, text=True,
                              cwd=folder).stdout


def table(name):
    """The rows of one table as lists of columns (the three header rows left out)."""
    lines = msiinfo("export", MSI, name).replace("\r\n", "\n").split("\n")
    return [line.split("\t") for line in lines[3:] if line]


class TablesTest(unittest.TestCase):
    def test_tables_present(self):
        tables = set(msiinfo("tables", MSI).split())
        for name in ["Property", "File", "Component", "Directory", "Feature", "FeatureComponents",
                     "Shortcut", "Registry", "Icon", "Upgrade", "Media", "InstallExecuteSequence"]:
            with self.subTest(table=name):
                self.assertIn(name, tables)

    def test_product_properties(self):
        properties = dict((row[0], row[1]) for row in table("Property"))
        for key, want in [("ProductName", "Velmorin"), ("Manufacturer", "Velmorin"),
                          ("ProductVersion", VERSION), ("UpgradeCode", UPGRADE_CODE),
                          ("ALLUSERS", "1"), ("ARPPRODUCTICON", "velmorin.ico")]:
            with self.subTest(property=key):
                self.assertEqual(properties.get(key), want)
        # Either would take the product out of Add or Remove Programs or its
        # uninstall button.
        self.assertNotIn("ARPSYSTEMCOMPONENT", properties)
        self.assertNotIn("ARPNOREMOVE", properties)
        self.assertEqual([row[0] for row in table("Icon")], ["velmorin.ico"])

    def test_files_in_program_files_velmorin(self):
        directories = {row[0]: (row[1], row[2]) for row in table("Directory")}
        components = {row[0]: row for row in table("Component")}
        files = {row[2].split("|")[-1]: row for row in table("File")}
        self.assertCountEqual(files, [os.path.basename(exe) for exe in EXES])
        for name, row in files.items():
            with self.subTest(file=name):
                component = components[row[1]]
                self.assertEqual(directories[component[2]], ("ProgramFiles64Folder", "Velmorin"))
                self.assertTrue(int(component[3]) & COMPONENT_64BIT)
                self.assertEqual(component[5], row[0], "the file is its component's key path")

    def test_files_are_the_built_ones(self):
        with tempfile.TemporaryDirectory() as folder:
            subprocess.run(["msiextract", "-C", folder, MSI], check=True, capture_output=True,
                           cwd=folder)
            extracted = {path.name: path for path in pathlib.Path(folder).rglob("*")
                         if path.is_file() and path.suffix in (".exe", ".dll")}
            self.assertCountEqual(extracted, [os.path.basename(exe) for exe in EXES])
            for exe in EXES:
                with self.subTest(file=exe):
                    self.assertTrue(filecmp.cmp(extracted[os.path.basename(exe)], exe,
                                                shallow=False))

    def test_programs_ship_without_debug_information(self):
        objdump = shutil.which("x86_64-w64-mingw32-objdump")
        objcopy = shutil.which("x86_64-w64-mingw32-objcopy")
        self.assertTrue(objdump and objcopy, "MinGW's binutils are missing")
        programs = [exe for exe in EXES if exe.endswith(".exe")]
        self.assertTrue(programs)
        for exe in programs:
            with self.subTest(file=exe):
                sections = subprocess.run([objdump, "-h", exe], check=True, capture_output=True,
                                          text=True).stdout
                self.assertNotIn(".debug_", sections)
                # The symbols stay beside it, under the name it carries, with
                # the checksum it carries.
                with tempfile.TemporaryDirectory() as folder:
                    link = os.path.join(folder, "link")
                    subprocess.run([objcopy, "--dump-section", ".gnu_debuglink=" + link, exe,
                                    os.path.join(folder, "copy")], check=True, capture_output=True)
                    with open(link, "rb") as f:
                        data = f.read()
                name = data[:data.index(b"\0")].decode()
                symbols = os.path.join(os.path.dirname(exe), name)
                self.assertEqual(os.path.basename(exe) + ".debug", name)
                with open(symbols, "rb") as f:
                    self.assertEqual(int.from_bytes(data[-4:], "little"), zlib.crc32(f.read()))
                debug = subprocess.run([objdump, "-h", symbols], check=True, capture_output=True,
                                       text=True).stdout
                self.assertIn(".debug_info", debug)

    def test_start_menu_entry_starts_the_program(self):
        shortcuts = table("Shortcut")
        self.assertEqual(len(shortcuts), 1)
        shortcut = shortcuts[0]
        self.assertEqual(shortcut[1], "ProgramMenuFolder")
        self.assertEqual(shortcut[2].split("|")[-1], "Velmorin")
        self.assertEqual(shortcut[4], "[INSTALLDIR]" + os.path.basename(PROGRAM))
        features = {row[1] for row in table("FeatureComponents")}
        self.assertIn(shortcut[3], features, "the entry's component is installed")

    def test_product_code_is_one_per_version(self):
        code = dict((row[0], row[1]) for row in table("Property"))["ProductCode"]
        want = "{%s}" % uuid.uuid5(uuid.UUID(UPGRADE_CODE), "velmorin-" + VERSION)
        self.assertEqual(code, want.upper())

    def test_major_upgrade_replaces_older_versions(self):
        upgrades = table("Upgrade")
        self.assertTrue(upgrades)
        self.assertTrue(all(row[0] == UPGRADE_CODE for row in upgrades))
        # An older version (up to this one, excluded) is found and removed.
        self.assertIn([UPGRADE_CODE, "", VERSION, "", "1", "", "WIX_UPGRADE_DETECTED"], upgrades)
        sequence = [row[0] for row in table("InstallExecuteSequence")]
        self.assertIn("RemoveExistingProducts", sequence)


class WineInstallTest(unittest.TestCase):
    def wine(self, *args):
        return subprocess.run([RUNNER, *args], capture_output=True, text=True, timeout=300)

    def windows_path(self, path):
        return subprocess.run(["winepath", "-w", path], check=True, capture_output=True,
                              text=True).stdout.strip()

    def uninstall_entries(self):
        """{key: {value: data}} of the Add or Remove Programs entries named Velmorin."""
        root = r"HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall"
        listing = self.wine("reg", "query", root, "/s").stdout
        entries, key = {}, None
        for line in listing.splitlines():
            line = line.rstrip("\r")
            if line.startswith("HKEY_"):
                key = line
                entries[key] = {}
            elif key and line.startswith("    "):
                parts = line.strip().split(None, 2)
                entries[key][parts[0]] = parts[2] if len(parts) > 2 else ""
        return {k: v for k, v in entries.items() if v.get("DisplayName") == "Velmorin"}

    def test_install_then_uninstall_through_add_remove_programs(self):
        drive_c = pathlib.Path(os.environ["WINEPREFIX"]) / "drive_c"
        install_dir = drive_c / "Program Files" / "Velmorin"
        shortcuts = lambda: list(drive_c.rglob("Start Menu/Programs/Velmorin.lnk"))
        self.assertEqual(self.uninstall_entries(), {}, "installed before the test")

        run = self.wine("msiexec", "/i", self.windows_path(MSI), "/qn")
        self.assertEqual(run.returncode, 0, run.stderr)
        for exe in EXES:
            with self.subTest(file=exe):
                self.assertTrue(filecmp.cmp(install_dir / os.path.basename(exe), exe,
                                            shallow=False))
        self.assertEqual(len(shortcuts()), 1)
        entries = self.uninstall_entries()
        self.assertEqual(len(entries), 1)
        entry = next(iter(entries.values()))
        self.assertEqual((entry.get("Publisher"), entry.get("DisplayVersion")),
                         ("Velmorin", VERSION))
        uninstall = entry["UninstallString"].split()
        self.assertEqual(uninstall[0].lower(), "msiexec.exe")

        run = self.wine(*uninstall, "/qn")
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(self.uninstall_entries(), {})
        self.assertFalse(install_dir.exists() and any(install_dir.iterdir()))
        self.assertEqual(shortcuts(), [])


if __name__ == "__main__":
    suite = {"tables": TablesTest, "wine": WineInstallTest}[MODE]
    unittest.main(argv=sys.argv[:1], defaultTest=suite.__name__, verbosity=2)
