"""Builds a "runtime" component package as a portable Python ships it: the interpreter is
py/bin/python3.11 and py/bin/python3 is a link to it (a ZIP link entry: Unix mode 0120777, the target
as its data). The interpreter hands over to the system's python3; run.py is the local translation
service's fake beside this file.

usage: make_runtime.py OUT.zip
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


def build(out):
    with zipfile.ZipFile(out, "w", compression=zipfile.ZIP_DEFLATED) as z:
        with open(os.path.join(HERE, "run.py"), "rb") as f:
            z.writestr(entry("run.py", 0o100644), f.read())
        z.writestr(entry("py/bin/python3.11", 0o100755), '#!/bin/sh\nexec python3 "$@"\n')
        z.writestr(entry("py/bin/python3", 0o120777), "python3.11")


if __name__ == "__main__":
    build(sys.argv[1])
