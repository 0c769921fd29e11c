#!/usr/bin/env python3
"""Reads a ZIP archive with Python's zipfile and prints what the tests check
as JSON: the central directory, the raw local header of every entry and the
content of every entry (CRC-checked by zipfile while reading)."""
import hashlib
import json
import struct
import sys
import zipfile


def extras(raw):
    out = {}
    i = 0
    while i + 4 <= len(raw):
        tag, size = struct.unpack_from("<HH", raw, i)
        out["%04x" % tag] = raw[i + 4:i + 4 + size].hex()
        i += 4 + size
    return out


def main(path):
    result = {"entries": []}
    with zipfile.ZipFile(path) as zf, open(path, "rb") as f:
        result["bad"] = zf.testzip()
        for info in zf.infolist():
            f.seek(info.header_offset)
            local = f.read(30)
            (sig, need, flags, method, _t, _d, _crc, _cs, _us, nlen,
             xlen) = struct.unpack("<IHHHHHIIIHH", local)
            f.read(nlen)
            local_extra = f.read(xlen)
            data = zf.read(info)
            result["entries"].append({
                "name": info.filename,
                "method": info.compress_type,
                "flags": info.flag_bits,
                "create_system": info.create_system,
                "create_version": info.create_version,
                "extract_version": info.extract_version,
                "external_attr": info.external_attr,
                "date_time": list(info.date_time),
                "size": info.file_size,
                "compress_size": info.compress_size,
                "header_offset": info.header_offset,
                "central_extra": extras(info.extra),
                "local_sig": sig,
                "local_version": need,
                "local_flags": flags,
                "local_method": method,
                "local_extra": extras(local_extra),
                "sha256": hashlib.sha256(data).hexdigest(),
                "content": data.decode("latin-1") if len(data) <= 4 << 20 else None,
            })
    print(json.dumps(result))


if __name__ == "__main__":
    main(sys.argv[1])
