"""check_xlsx_openpyxl.py: a workbook Kestrova writes, read by openpyxl, a reader of other makers.

Usage: check_xlsx_openpyxl.py WRITE_SAMPLE_XLSX SCRATCH_FOLDER
"""
import os
import struct
import subprocess
import sys

import openpyxl
from openpyxl.utils.escape import unescape


def f32(x):
    """The double of the float nearest x, as the writer must store a float cell."""
    return struct.unpack("<f", struct.pack("<f", x))[0]


def main():
    writer, scratch = sys.argv[1], sys.argv[2]
    os.makedirs(scratch, exist_ok=True)
    path = os.path.join(scratch, "sample.xlsx")
    subprocess.run([writer, path], check=True)
    book = openpyxl.load_workbook(path)
    sheet = book.worksheets[0]
    rows = [[c.value for c in row] for row in sheet.iter_rows()]
    expected = [
        ["Class", 1.12, 2, "n", "note"],
        ["tumor", f32(0.1), f32(2.5), 5, 1e300],
        ["healthy, left", f32(1e-7), None, None, "x"],
        ["a_x000D_b & <c>", f32(16777217.0), f32(0.3), -9007199254740993, 7],
    ]
    failures = []
    if len(rows) != len(expected):
        failures.append(f"{len(rows)} rows, expected {len(expected)}")
    for r, (got, want) in enumerate(zip(rows, expected), start=1):
        if len(got) != len(want):
            failures.append(f"row {r}: {len(got)} cells, expected {len(want)}")
        for c, (g, w) in enumerate(zip(got, want), start=1):
            # Kinds too: a number must not come back as a text, nor a text as a number.
            if type(g) is not type(w) and not (isinstance(w, float) and isinstance(g, int) and g == w):
                failures.append(f"row {r} column {c}: {g!r} ({type(g).__name__}), expected {w!r}")
            elif g != w:
                failures.append(f"row {r} column {c}: {g!r}, expected {w!r}")
    # A CR is stored as the ECMA-376 escape, which a reader that decodes escapes turns back.
    if unescape(rows[3][0]) != "a\rb & <c>":
        failures.append(f"escaped CR: {rows[3][0]!r}")
    if book.sheetnames != ["Sheet1"]:
        failures.append(f"sheets {book.sheetnames}")
    for f in failures:
        print("FAIL:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
