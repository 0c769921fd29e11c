"""Paths as the Windows programs under Wine see them."""

import subprocess


def windows_path(unix_path):
    """The Unix path as Wine's drive Z: sees it, with backslashes."""
    return "Z:" + unix_path.replace("/", "\\")


def wine_temp_folder():
    """Where GetTempPathW points under Wine (Wine sets TEMP itself)."""
    out = subprocess.run(["wine", "cmd", "/c", "echo %TEMP%"], capture_output=True,
                         check=True, timeout=120).stdout.decode().strip()
    unix = subprocess.run(["winepath", "-u", out], capture_output=True, check=True,
                          timeout=120).stdout.decode().strip()
    return unix
