#!/usr/bin/env python3
"""Builds the bundled example files from scratch, byte for byte the same on every run.

    make-examples.py --cli PATH_TO_dorvanes-cli --out DIR

demo-app.dwn   S-record application image loaded at 0x00620000
demo-app.bin   the same image as dorvanes-cli converts it
demo-font.bin  font library for the monitor ("FONT4.0")
demo.env       parameter file of twelve 128-byte records
demo.key       key file with keys at indexes 1, 2 and 3, written by dorvanes-cli
"""

import argparse
import os
import shutil
import struct
import subprocess
import sys
import tempfile

LOAD_ADDRESS = 0x00620000
ENTRY_TABLE = 0x008  # image offsets
INFO_BLOCK = 0x100
STRINGS = 0x200
IMAGE_TARGET_SIZE = 20 * 1024


class Lcg:
    """A fixed pseudo-random sequence, so every run makes the same bytes."""

    def __init__(self, seed):
        self.state = seed & 0x7FFFFFFF

    def next(self, bound):
        self.state = (self.state * 1103515245 + 12345) & 0x7FFFFFFF
        return (self.state >> 8) % bound


# ---------------------------------------------------------------------------------------------
# Application image


def info_block():
    def field(text, width, pad=b"\0"):
        data = text.encode("ascii")
        assert len(data) <= width
        return data + pad * (width - len(data))

    block = (
        field("Dorvanes Demo", 32, b" ")
        + field("DVDEMO01", 16)
        + field("1.0.0", 16)
        + field("Dorvanes", 32)
        + field("Demonstration application for the Dorvanes download tool", 64)
        + bytes(14)  # load time, stamped at download
        + bytes(4 + 4 + 1)  # main and event address, application number: set at download
    )
    return block + bytes(256 - len(block))


MESSAGES = [
    "DORVANES DEMO",
    "Insert or swipe card",
    "Amount:",
    "Enter PIN",
    "Approved",
    "Declined",
    "Printing...",
    "Remove card",
    "Thank you",
]


def string_table():
    table = bytearray()
    offsets = []
    for text in MESSAGES:
        offsets.append(STRINGS + len(table))
        table += text.encode("ascii") + b"\0"
    while len(table) % 16:
        table += b"\0"
    return bytes(table), offsets


def code_function(rng, address, callees, string_addresses):
    """One routine in the shape a 68000 compiler emits: frame, saved registers, body, return."""
    words = [0x4E56, (-4 * (1 + rng.next(8))) & 0xFFFF]  # LINK A6,#-n
    words += [0x48E7, 0x3F3E]  # MOVEM.L D2-D7/A2-A6,-(SP)
    for _ in range(8 + rng.next(40)):
        op = rng.next(9)
        d, s = rng.next(8), rng.next(8)
        if op == 0:
            words.append(0x7000 | (d << 9) | rng.next(128))  # MOVEQ #imm,Dd
        elif op == 1:
            words.append(0x2000 | (d << 9) | s)  # MOVE.L Ds,Dd
        elif op == 2:
            words.append(0x5080 | ((1 + rng.next(7)) << 9) | d)  # ADDQ.L #q,Dd
        elif op == 3:
            words += [0x0C40 | d, rng.next(0x100)]  # CMPI.W #imm,Dd
            words.append(0x6700 | (2 * (1 + rng.next(3))))  # BEQ.S
        elif op == 4 and callees:
            target = callees[rng.next(len(callees))]
            words += [0x4EB9, target >> 16, target & 0xFFFF]  # JSR target
        elif op == 5:
            words += [0x202E | (d << 9), (-4 * (1 + rng.next(8))) & 0xFFFF]  # MOVE.L -n(A6),Dd
        elif op == 6:
            text = string_addresses[rng.next(len(string_addresses))]
            words += [0x41F9, text >> 16, text & 0xFFFF]  # LEA text,A0
            words += [0x2F08]  # MOVE.L A0,-(SP)
        elif op == 7:
            words.append(0x4A80 | d)  # TST.L Dd
        else:
            words.append(0x4E71)  # NOP
    words += [0x4CDF, 0x7CFC, 0x4E5E, 0x4E75]  # MOVEM.L (SP)+,..; UNLK A6; RTS
    return b"".join(struct.pack(">H", w) for w in words)


def application_image():
    strings, string_offsets = string_table()
    image = bytearray(STRINGS)
    image[INFO_BLOCK : INFO_BLOCK + 256] = info_block()
    notice = b"Dorvanes demonstration image"
    image[0x10 : 0x10 + len(notice)] = notice
    image += strings

    rng = Lcg(0x00620000)
    string_addresses = [LOAD_ADDRESS + off for off in string_offsets]
    functions = []
    while len(image) < IMAGE_TARGET_SIZE - 256:
        address = LOAD_ADDRESS + len(image)
        image += code_function(rng, address, functions[-12:], string_addresses)
        functions.append(address)

    main_address, event_address = functions[0], functions[1]
    struct.pack_into(">II", image, 0, LOAD_ADDRESS + ENTRY_TABLE, LOAD_ADDRESS + INFO_BLOCK)
    struct.pack_into(">II", image, ENTRY_TABLE, main_address, event_address)
    return bytes(image), main_address


def srecord(kind, address, data):
    address_bytes = {0: 2, 1: 2, 2: 3, 3: 4, 7: 4, 8: 3, 9: 2}[kind]
    body = bytes([address_bytes + len(data) + 1]) + address.to_bytes(address_bytes, "big") + data
    check = (~sum(body)) & 0xFF
    return "S%d%s%02X\r\n" % (kind, body.hex().upper(), check)


def dwn_text(image, start):
    lines = [srecord(0, 0, b"demo-app")]
    for off in range(0, len(image), 32):
        lines.append(srecord(3, LOAD_ADDRESS + off, image[off : off + 32]))
    lines.append(srecord(7, start, b""))
    return "".join(lines).encode("ascii")


# ---------------------------------------------------------------------------------------------
# Font library


def latin_glyph(rng, code):
    """An 8x16 cell drawn from the strokes letters are made of."""
    rows = [0] * 16
    if code <= 0x20 or code >= 0x7F:
        return bytes(rows)
    strokes = rng.next(1 << 7) | (1 << (code % 7))
    for r in range(3, 13):
        if strokes & 1:
            rows[r] |= 0x40  # left stem
        if strokes & 2:
            rows[r] |= 0x04  # right stem
        if strokes & 4:
            rows[r] |= 0x10  # centre stem
        if strokes & 8:
            rows[r] |= 0x40 >> ((r - 3) * 4 // 9)  # diagonal
    for bit, row in ((16, 3), (32, 8), (64, 12)):
        if strokes & bit:
            rows[row] |= 0x7C  # top, middle and base bars
    return bytes(rows)


def ideograph(rng):
    """A 16x16 cell of bars and boxes, as the large character sets are drawn."""
    rows = [0] * 16
    for _ in range(3 + rng.next(4)):
        kind = rng.next(3)
        if kind == 0:
            row = (2, 5, 8, 11, 14)[rng.next(5)]
            first = 1 + rng.next(6)
            last = first + 4 + rng.next(14 - first - 3)
            for col in range(first, last):
                rows[row] |= 0x8000 >> col
        elif kind == 1:
            col = (2, 5, 8, 11, 13)[rng.next(5)]
            top = 1 + rng.next(7)
            for row in range(top, min(15, top + 5 + rng.next(8))):
                rows[row] |= 0x8000 >> col
        else:
            top, left = 2 + rng.next(6), 2 + rng.next(6)
            for row in range(top, top + 6):
                rows[row] |= (0xFF00 >> left) & 0xFFFF if row in (top, top + 5) else (
                    (0x8000 >> left) | (0x0100 >> left))
    return b"".join(struct.pack(">H", r) for r in rows)


def font_library():
    latin_count, ideograph_count = 256, 896
    header = bytearray(b"\x00\x01FONT4.0\x00")
    latin_at = 32
    ideograph_at = latin_at + latin_count * 16
    header += struct.pack(">BBHBBHII", 8, 16, latin_count, 16, 16, ideograph_count, latin_at,
                          ideograph_at)
    header += bytes(32 - len(header))
    rng = Lcg(0x464F4E54)
    latin = b"".join(latin_glyph(rng, code) for code in range(latin_count))
    ideographs = b"".join(ideograph(rng) for _ in range(ideograph_count))
    return bytes(header) + latin + ideographs


# ---------------------------------------------------------------------------------------------
# Parameter file

PARAMETERS = [
    ("MERCHID", "000123456789012"),
    ("TERMNID", "DV000042"),
    ("CURRNCY", "978"),
    ("HOSTIP1", "192.0.2.10"),
    ("HOSTPRT", "5000"),
    ("TIMEOUT", "30"),
    ("RETRIES", "3"),
    ("HEADER1", "DORVANES DEMO STORE"),
    ("HEADER2", "1 Example Street, Sample Town"),
    ("FOOTER1", "Thank you for your visit"),
    ("TIPMODE", "0"),
    ("LANGUAG", "EN"),
]


def parameter_file():
    out = b""
    for name, text in PARAMETERS:
        assert len(name) == 7 and len(text) < 120
        out += name.encode("ascii").ljust(8, b"\0") + text.encode("ascii").ljust(120, b"\0")
    return out


# ---------------------------------------------------------------------------------------------

DEMO_KEYS = ["1=3C1F7A92D04E68B5", "2=8B2E4D61F0A3C795", "3=5A0C93E7B14F2D68"]


def run(cli, *args):
    done = subprocess.run([cli, *args], capture_output=True, text=True)
    if done.returncode != 0:
        sys.exit("dorvanes-cli %s failed (%d): %s%s" % (args[0], done.returncode, done.stdout,
                                                        done.stderr))


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--cli", required=True, help="path to dorvanes-cli")
    parser.add_argument("--out", required=True, help="folder to write the examples into")
    args = parser.parse_args()
    cli = os.path.abspath(args.cli)
    os.makedirs(args.out, exist_ok=True)

    def write(name, data):
        with open(os.path.join(args.out, name), "wb") as f:
            f.write(data)

    image, start = application_image()
    dwn = dwn_text(image, start)
    write("demo-app.dwn", dwn)
    with tempfile.TemporaryDirectory() as tmp:
        with open(os.path.join(tmp, "demo-app.dwn"), "wb") as f:
            f.write(dwn)
        run(cli, "convert", os.path.join(tmp, "demo-app.dwn"))
        shutil.copyfile(os.path.join(tmp, "demo-app.bin"), os.path.join(args.out, "demo-app.bin"))

    write("demo-font.bin", font_library())
    write("demo.env", parameter_file())

    key_args = []
    for key_arg in DEMO_KEYS:
        key_args += ["--key", key_arg]
    run(cli, "keyfile", "create", os.path.join(args.out, "demo.key"), *key_args)


if __name__ == "__main__":
    main()
