"""Builds the fake "search" component package as a ZIP:

  run.py                              the fake server beside this file
  py/bin/python3                      `exec python3 "$@"`, mode 0755 in the external attributes
  home/.cache/huggingface/hub/        an empty folder

usage: make_package.py OUT.zip [--pad BYTES | --size BYTES] [--damaged]
--pad adds "pad.bin" of that many incompressible bytes, stored, for size benchmarks;
--size pads the package to exactly that many bytes;
--damaged adds a last entry "broken.bin" that inflates past the size it declares, so that unpacking fails
after the other entries have been written (its SHA-256 is still the package's own).
"""
import os
import sys
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))


def entry(name, mode):
    info = zipfile.ZipInfo(name, date_time=(2024, 1, 1, 0, 0, 0))
    info.create_system = 3  # Unix: the mode is in the upper 16 bits
    info.external_attr = mode << 16
    return info


def build(out, pad=0):
    with zipfile.ZipFile(out, "w", compression=zipfile.ZIP_DEFLATED) as z:
        with open(os.path.join(HERE, "run.py"), "rb") as f:
            z.writestr(entry("run.py", 0o100644), f.read())
        z.writestr(entry("py/bin/python3", 0o100755), '#!/bin/sh\nexec python3 "$@"\n')
        z.writestr(entry("home/.cache/huggingface/hub/", 0o40755), b"")
        if pad:
            info = entry("pad.bin", 0o100644)
            info.compress_type = zipfile.ZIP_STORED
            with z.open(info, "w", force_zip64=pad > 0x7FFFFFFF) as f:
                left = pad
                while left:
                    n = min(left, 1 << 20)
                    f.write(os.urandom(n))
                    left -= n


def damage(out):
    with zipfile.ZipFile(out, "a", compression=zipfile.ZIP_DEFLATED) as z:
        z.writestr(entry("broken.bin", 0o100644), b"\0" * 100000)
    data = bytearray(open(out, "rb").read())
    name = b"broken.bin"
    # the uncompressed size in its local header (offset 22, name at 30) and its central record (24, name at 46)
    for sig, size_at, name_at in ((b"PK\x03\x04", 22, 30), (b"PK\x01\x02", 24, 46)):
        at = data.find(sig)
        while at >= 0:
            if data[at + name_at:at + name_at + len(name)] == name:
                data[at + size_at:at + size_at + 4] = (10).to_bytes(4, "little")
            at = data.find(sig, at + 4)
    with open(out, "wb") as f:
        f.write(data)


def build_sized(out, size):
    # the ZIP's own bytes do not depend on the stored padding's length: measure them once with one byte of it
    build(out, 1)
    overhead = os.path.getsize(out) - 1
    if size <= overhead:
        raise SystemExit(f"a package cannot be smaller than {overhead + 1} bytes")
    build(out, size - overhead)


if __name__ == "__main__":
    args = sys.argv[1:]
    pad = 0
    size = None
    if "--pad" in args:
        i = args.index("--pad")
        pad = int(args[i + 1])
        del args[i:i + 2]
    if "--size" in args:
        i = args.index("--size")
        size = int(args[i + 1])
        del args[i:i + 2]
    damaged = "--damaged" in args
    if damaged:
        args.remove("--damaged")
    if size is not None:
        build_sized(args[0], size)
    else:
        build(args[0], pad)
    if damaged:
        damage(args[0])
