"""Runs velmorin-resource-report under Wine and checks what Windows' own
functions read from its resources: the version block, and every icon image
decoded by the system at its size. (Wine gives every process per-monitor DPI
awareness whatever its manifest says, so the manifest is checked from the
file only, by check_windows_resources.py.)

    check_resource_report.py RUNNER EXE
"""

import subprocess
import sys
import unittest

RUNNER, EXE = sys.argv[1], sys.argv[2]

EXPECTED = [
    "CompanyName: Velmorin",
    "FileDescription: Velmorin",
    "ProductName: Velmorin",
    "ProductVersion: 1.0.0",
    "icon: 16x16",
    "icon: 24x24",
    "icon: 32x32",
    "icon: 48x48",
    "icon: 64x64",
    "icon: 256x256",
]


class ResourceReportTest(unittest.TestCase):
    def test_windows_reads_the_resource_block(self):
        run = subprocess.run([RUNNER, EXE], capture_output=True, text=True, timeout=120)
        lines = [line.rstrip("\r") for line in run.stdout.splitlines()]
        self.assertEqual(lines, EXPECTED, run.stderr)
        self.assertEqual(run.returncode, 0)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
