"""Reads the resource block back from a built Windows executable and checks it.

    check_windows_resources.py EXE LOGO_PNG

The process manifest, the version block and the application icon are read
with pefile (as any tool would read them from the file, without Windows);
every icon image is decoded and compared with the logo it was made from.
"""

import io
import struct
import sys
import unittest
import xml.etree.ElementTree as ET

import pefile
from PIL import Image, ImageChops, ImageStat

EXE, LOGO = sys.argv[1], sys.argv[2]

ASM_V1 = "urn:schemas-microsoft-com:asm.v1"
ASM_V3 = "urn:schemas-microsoft-com:asm.v3"
COMPAT = "urn:schemas-microsoft-com:compatibility.v1"
SETTINGS_2005 = "http://schemas.microsoft.com/SMI/2005/WindowsSettings"
SETTINGS_2016 = "http://schemas.microsoft.com/SMI/2016/WindowsSettings"

SUPPORTED_OS = {
    "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}": "Windows 7",
    "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}": "Windows 8",
    "{1f676c76-80e1-4239-95bb-83d0f6d0da78}": "Windows 8.1",
    "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}": "Windows 10 and later",
}
ICON_SIZES = [16, 24, 32, 48, 64, 256]

RT_ICON, RT_GROUP_ICON, RT_MANIFEST = 3, 14, 24


def load_pe():
    pe = pefile.PE(EXE, fast_load=True)
    pe.parse_data_directories(
        directories=[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_RESOURCE"]]
    )
    return pe


def resources(pe, type_id):
    """{id: bytes} of every resource of one type (all languages of an id)."""
    found = {}
    if not hasattr(pe, "DIRECTORY_ENTRY_RESOURCE"):
        raise AssertionError("the executable has no resources")
    for type_entry in pe.DIRECTORY_ENTRY_RESOURCE.entries:
        if type_entry.id != type_id:
            continue
        for id_entry in type_entry.directory.entries:
            for lang_entry in id_entry.directory.entries:
                data = lang_entry.data.struct
                found.setdefault(id_entry.id, []).append(
                    pe.get_data(data.OffsetToData, data.Size)
                )
    return found


class ManifestTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        manifests = resources(load_pe(), RT_MANIFEST)
        cls.ids = {key: len(value) for key, value in manifests.items()}
        cls.root = ET.fromstring(manifests[1][0]) if 1 in manifests else None

    def test_one_manifest_with_the_loaders_id(self):
        self.assertEqual(self.ids, {1: 1})

    def test_runs_as_invoker(self):
        levels = self.root.findall(f".//{{{ASM_V3}}}requestedExecutionLevel")
        self.assertEqual([(e.get("level"), e.get("uiAccess")) for e in levels],
                         [("asInvoker", "false")])

    def test_per_monitor_v2_awareness_with_system_fallback(self):
        aware = self.root.findall(f".//{{{SETTINGS_2005}}}dpiAware")
        awareness = self.root.findall(f".//{{{SETTINGS_2016}}}dpiAwareness")
        self.assertEqual([e.text.strip().lower() for e in aware], ["true"])
        self.assertEqual(len(awareness), 1)
        values = [v.strip().lower() for v in awareness[0].text.split(",")]
        self.assertEqual(values, ["permonitorv2", "system"])

    def test_common_controls_v6(self):
        identities = self.root.findall(
            f"./{{{ASM_V1}}}dependency/{{{ASM_V1}}}dependentAssembly/{{{ASM_V1}}}assemblyIdentity")
        self.assertEqual(
            [(i.get("type"), i.get("name"), i.get("version"), i.get("publicKeyToken"),
              i.get("processorArchitecture")) for i in identities],
            [("win32", "Microsoft.Windows.Common-Controls", "6.0.0.0", "6595b64144ccf1df", "*")])

    def test_supported_windows_7_to_10_and_later(self):
        ids = [e.get("Id").lower() for e in
               self.root.findall(f"./{{{COMPAT}}}compatibility/{{{COMPAT}}}application/"
                                 f"{{{COMPAT}}}supportedOS")]
        self.assertCountEqual(ids, SUPPORTED_OS.keys())


class VersionBlockTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        pe = load_pe()
        if not hasattr(pe, "FileInfo"):
            raise AssertionError("no version block")
        cls.strings = {}
        for info in pe.FileInfo[0]:
            for table in getattr(info, "StringTable", []):
                cls.strings.update({k.decode(): v.decode() for k, v in table.entries.items()})
        cls.fixed = pe.VS_FIXEDFILEINFO[0]

    def test_strings(self):
        for key, want in [("CompanyName", "Velmorin"), ("FileDescription", "Velmorin"),
                          ("ProductName", "Velmorin"), ("ProductVersion", "1.0.0")]:
            with self.subTest(key=key):
                self.assertEqual(self.strings.get(key), want)

    def test_fixed_product_version(self):
        self.assertEqual((self.fixed.ProductVersionMS, self.fixed.ProductVersionLS),
                         (1 << 16, 0))


class IconTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        pe = load_pe()
        cls.groups = resources(pe, RT_GROUP_ICON)
        cls.images = resources(pe, RT_ICON)

    def entries(self):
        """(width, height, image id) of every image in icon group 1."""
        group = self.groups[1][0]
        _, kind, count = struct.unpack_from("<HHH", group)
        self.assertEqual(kind, 1)
        found = []
        for i in range(count):
            width, height, _, _, _, _, _, image_id = struct.unpack_from("<BBBBHHIH", group, 6 + 14 * i)
            found.append((width or 256, height or 256, image_id))
        return found

    def decode(self, image_id, size):
        """The icon image as PIL decodes it from a one-image .ico file."""
        data = self.images[image_id][0]
        header = struct.pack("<HHH", 0, 1, 1)
        # 256 is written as 0.
        entry = struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(data), 6 + 16)
        image = Image.open(io.BytesIO(header + entry + data))
        image.load()
        return image.convert("RGBA")

    def test_icon_group_1_is_the_first_and_has_six_sizes(self):
        self.assertEqual(min(self.groups), 1)
        self.assertEqual(sorted(w for w, _, _ in self.entries()), ICON_SIZES)

    def test_every_image_decodes_to_its_size_and_shows_the_logo(self):
        logo = Image.open(LOGO).convert("RGBA")
        for width, height, image_id in self.entries():
            with self.subTest(size=width):
                image = self.decode(image_id, width)
                self.assertEqual(image.size, (width, height))
                # Scaled by another program, so not byte for byte: as seen on
                # a grey ground, on average within 10 levels of 255 (an image upside
                # down, as a bitmap row order mistake gives, is 40 off).
                want = logo.resize(image.size, Image.BICUBIC)
                ground = Image.new("RGBA", image.size, (128, 128, 128, 255))
                difference = ImageStat.Stat(ImageChops.difference(
                    Image.alpha_composite(ground, image), Image.alpha_composite(ground, want))).mean
                self.assertLess(max(difference), 10, difference)
                self.assertGreater(ImageStat.Stat(image).stddev[0], 10, "a flat image")


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
