#!/usr/bin/env python3
"""Writes the binary and oversized seed inputs of the fuzz targets.

Usage: fuzz/make_seeds.py OUT_DIR

Each target gets OUT_DIR/<target>/ beside its small committed text seeds in
fuzz/corpus/<target>/. Besides well-formed inputs these are the attack
cases the readers must survive: 100,000 nested '[' in a manifest, an archive
whose eight central-directory entries all point at one deflated member,
members that overlap, and multipart headers with huge lines.
"""

import hashlib
import io
import os
import struct
import sys
import zipfile
import zlib

# The archive members of the fixed manifest in fuzz/verify_archive.cpp.
FIXED_FILES = [
    ("comp/shot_0001.exr", b"frame one\n"),
    ("comp/shot_0002.exr", b""),
    ("comp/shot_0003.exr", b"z" * 3000),
]

DEEP = 100_000


def put(out, target, name, data):
    folder = os.path.join(out, target)
    os.makedirs(folder, exist_ok=True)
    if isinstance(data, str):
        data = data.encode()
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def zip_of(files, method=zipfile.ZIP_STORED, zip64=False):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", compression=method) as z:
        for name, data in files:
            info = zipfile.ZipInfo(name, date_time=(1980, 1, 1, 0, 0, 0))
            info.compress_type = method
            info.external_attr = 0o100444 << 16
            info.create_system = 3
            with z.open(info, "w", force_zip64=zip64) as w:
                w.write(data)
    return buf.getvalue()


def streamed_zip(files, method=zipfile.ZIP_DEFLATED):
    """A zip written to a stream that cannot seek: data descriptors after
    each member."""

    class Unseekable(io.RawIOBase):
        def __init__(self):
            self.buf = bytearray()

        def writable(self):
            return True

        def write(self, b):
            self.buf += b
            return len(b)

    sink = Unseekable()
    with zipfile.ZipFile(sink, "w", compression=method) as z:
        for name, data in files:
            z.writestr(name, data)
    return bytes(sink.buf)


def local_header(name, method, crc, csize, usize):
    return struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 0, method, 0, 0x21,
                       crc, csize, usize, len(name), 0) + name


def central_entry(name, method, crc, csize, usize, offset):
    return struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 3 << 8 | 20, 20, 0,
                       method, 0, 0x21, crc, csize, usize, len(name), 0, 0, 0,
                       0, 0o100444 << 16, offset) + name


def directory_end(count, size, offset):
    return struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, count, count, size,
                       offset, 0)


def shared_member_zip(names, data):
    """One deflated member and one central-directory entry per name, all
    pointing at it."""
    packed = zlib.compressobj(9, zlib.DEFLATED, -15)
    csize_data = packed.compress(data) + packed.flush()
    crc = zlib.crc32(data)
    first = names[0].encode()
    body = local_header(first, 8, crc, len(csize_data), len(data)) + csize_data
    directory = b"".join(
        central_entry(n.encode(), 8, crc, len(csize_data), len(data), 0)
        for n in names)
    return body + directory + directory_end(len(names), len(directory), len(body))


def overlapping_zip(outer_name, inner_name, inner_data):
    """A stored member whose data holds a whole second member; the directory
    lists both, so the second one lies inside the first."""
    inner_name = inner_name.encode()
    outer_name = outer_name.encode()
    crc_in = zlib.crc32(inner_data)
    inner = local_header(inner_name, 0, crc_in, len(inner_data), len(inner_data)) + inner_data
    crc_out = zlib.crc32(inner)
    outer = local_header(outer_name, 0, crc_out, len(inner), len(inner))
    inner_offset = len(outer)
    body = outer + inner
    directory = (central_entry(outer_name, 0, crc_out, len(inner), len(inner), 0) +
                 central_entry(inner_name, 0, crc_in, len(inner_data), len(inner_data),
                               inner_offset))
    return body + directory + directory_end(2, len(directory), len(body))


def archives(out):
    fixed_names = [n for n, _ in FIXED_FILES]
    cases = {
        "fixed_stored.zip": zip_of(FIXED_FILES),
        "fixed_deflated.zip": zip_of(FIXED_FILES, zipfile.ZIP_DEFLATED),
        "fixed_zip64.zip": zip_of(FIXED_FILES, zipfile.ZIP_DEFLATED, zip64=True),
        "fixed_streamed.zip": streamed_zip(FIXED_FILES),
        # Stored with data descriptors, as this system's writer lays them.
        "fixed_streamed_stored.zip": streamed_zip(FIXED_FILES, zipfile.ZIP_STORED),
        "extra_member.zip": zip_of(FIXED_FILES + [("../escape", b"x")]),
        "empty.zip": zip_of([]),
        "truncated.zip": zip_of(FIXED_FILES)[:-30],
        # 4 MiB of zeros behind eight directory entries: 32 MiB from ~4 KiB.
        "shared_member_bomb.zip": shared_member_zip(
            fixed_names + [f"comp/extra_{i}.exr" for i in range(5)], bytes(4 << 20)),
        "overlapping.zip": overlapping_zip(fixed_names[0], fixed_names[2], b"z" * 3000),
    }
    for name, data in cases.items():
        put(out, "zip_reader", name, data)
        put(out, "verify_archive", name, data)


def deep_json(out):
    opened = "[" * DEEP
    closed = "]" * DEEP
    deep_files = '{"batch_id":"b","files":' + opened + closed + "}"
    deep_args = '{"arguments":{"a":' + opened + closed + "}}"
    unclosed = '{"files":' + opened
    for target in ["json", "manifest", "batch_draft", "jobs", "grants", "connection_file",
                   "agent_records"]:
        put(out, target, "deep_files.json", deep_files)
        put(out, target, "deep_arguments.json", deep_args)
        put(out, target, "deep_unclosed.json", unclosed)
    put(out, "upload_body", "deep_manifest.txt",
        "--fuzzboundary\r\nContent-Disposition: form-data; name=\"manifest\"\r\n\r\n" +
        deep_files + "\r\n--fuzzboundary--\r\n")


def multipart_headers(out):
    content_type = "multipart/form-data; boundary=hb\n"
    start = "--hb\r\n"
    end = "\r\n\r\nbody\r\n--hb--\r\n"
    cases = {
        # One header line longer than the reader's 64 KiB buffer.
        "long_line.txt": start + "X-Long: " + "a" * 200_000 + end,
        # Lines of 60 KiB until the header passes 1 MiB.
        "many_long_lines.txt": start + "".join(
            f"X-{i}: " + "b" * 60_000 + "\r\n" for i in range(20)) + end,
        # A "header" that never ends a line and has no colon.
        "no_line_end.txt": start + "Content-Disposition" * 10_000,
        # Continuation lines, each of them long.
        "folded.txt": start + "X-Folded: a\r\n" + "".join(
            " " + "c" * 30_000 + "\r\n" for _ in range(10)) + end,
        # Thousands of tiny fields.
        "many_fields.txt": start + "X: y\r\n" * 20_000 + end,
    }
    for name, body in cases.items():
        put(out, "multipart", name, content_type + body)
        put(out, "upload_body", name, body.replace("--hb", "--fuzzboundary"))


def frame_patterns(out):
    cases = {
        "padded": (1001, "comp/shot_%04d.exr"),
        "plain": (7, "plate.%d.exr"),
        "negative": (-42, "neg_%06d"),
        "min": (-(1 << 63), "%018d"),
        "max": ((1 << 63) - 1, "a/%019d"),
        "literal": (0, "literal/file.exr"),
        "escape": (1, "../%d"),
        "absolute": (1, "/etc/%02d"),
        "two": (1, "%d/%d"),
    }
    for name, (frame, pattern) in cases.items():
        put(out, "frame_pattern", name, struct.pack("<q", frame) + pattern.encode())


def flag_lists(out):
    cases = {
        "all_kinds": ["--url=https://edge.example", "-verbose", "--count", "0x1f",
                      "-port=-1", "--timeout", "1m30.5s", "--root", "a=/x", "-root=b=/y",
                      "rest", "--count=9"],
        "stop": ["-verbose=false", "--", "-count=1"],
        "bad_int": ["-port", "99999999999"],
        "help": ["-h"],
        "durations": ["-timeout=-2562047h47m16.854775808s", "1.000000001s", "0.5us", "3µs",
                      "9223372036854775807ns", "-.5h"],
        "missing": ["--timeout"],
    }
    for name, args in cases.items():
        put(out, "flags", name, "\0".join(args))


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    out = sys.argv[1]
    archives(out)
    deep_json(out)
    multipart_headers(out)
    frame_patterns(out)
    flag_lists(out)


if __name__ == "__main__":
    main()
