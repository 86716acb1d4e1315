#!/usr/bin/env python3
"""Writes the tiny HWP and HWPX documents the tests read, and damaged copies.

Usage: make_hwp_fixtures.py <output folder>
The files are committed; run this again only when a fixture must change.
"""
import struct
import sys
import zipfile
import zlib
from pathlib import Path

SECTOR = 512
MINI = 64
CUTOFF = 4096
END, FREE, FATSECT = 0xFFFFFFFE, 0xFFFFFFFF, 0xFFFFFFFD
NOSTREAM = 0xFFFFFFFF


def compound_file(streams, loop_directory=False):
    """A version-3 compound file holding `streams` ({"A/B": bytes}).

    Siblings are linked as a right-leaning chain, which readers accept; with
    loop_directory the directory's last sector links back to its first."""
    # Directory: root, then storages and streams in path order.
    entries = [{"name": "Root Entry", "type": 5, "children": []}]
    index = {"": 0}
    for path in sorted(streams):
        parts = path.split("/")
        for depth in range(1, len(parts) + 1):
            key = "/".join(parts[:depth])
            if key in index:
                continue
            is_stream = depth == len(parts)
            index[key] = len(entries)
            entries.append({"name": parts[depth - 1], "type": 2 if is_stream else 1, "children": [],
                            "data": streams[path] if is_stream else None})
            entries[index["/".join(parts[:depth - 1])]]["children"].append(index[key])

    mini, regular = bytearray(), []
    for e in entries:
        data = e.get("data")
        if data is None:
            continue
        e["size"] = len(data)
        if len(data) < CUTOFF:
            e["mini_start"] = len(mini) // MINI
            e["mini_count"] = (len(data) + MINI - 1) // MINI
            mini += data + b"\0" * (-len(data) % MINI)
        else:
            regular.append(e)

    dir_sectors = (len(entries) * 128 + SECTOR - 1) // SECTOR
    minifat_entries = len(mini) // MINI
    minifat_sectors = (minifat_entries * 4 + SECTOR - 1) // SECTOR
    mini_container = (len(mini) + SECTOR - 1) // SECTOR
    data_sectors = sum((len(e["data"]) + SECTOR - 1) // SECTOR for e in regular)
    rest = dir_sectors + minifat_sectors + mini_container + data_sectors
    fat_sectors = 1
    while fat_sectors * (SECTOR // 4) < fat_sectors + rest:
        fat_sectors += 1
    assert fat_sectors <= 109

    fat = [FREE] * (fat_sectors * SECTOR // 4)
    next_free = 0

    def allocate(count):
        nonlocal next_free
        start = next_free
        for i in range(count):
            fat[start + i] = start + i + 1 if i + 1 < count else END
        next_free += count
        return start if count else END

    for i in range(fat_sectors):
        fat[i] = FATSECT
    next_free = fat_sectors
    dir_start = allocate(dir_sectors)
    if loop_directory:
        fat[dir_start + dir_sectors - 1] = dir_start
    minifat_start = allocate(minifat_sectors)
    mini_start = allocate(mini_container)
    for e in regular:
        e["start"] = allocate((len(e["data"]) + SECTOR - 1) // SECTOR)

    minifat = [FREE] * (minifat_sectors * SECTOR // 4)
    for e in entries:
        if "mini_start" in e:
            s, n = e["mini_start"], e["mini_count"]
            for i in range(n):
                minifat[s + i] = s + i + 1 if i + 1 < n else END

    def link(ids):
        # children as a chain of right siblings
        for a, b in zip(ids, ids[1:]):
            entries[a]["right"] = b
        return ids[0] if ids else NOSTREAM

    for e in entries:
        e["child"] = link(e["children"])

    directory = bytearray()
    for i, e in enumerate(entries):
        name = e["name"].encode("utf-16-le")
        if e["type"] == 5:
            start, size = (mini_start if mini else END), len(mini)
        elif "mini_start" in e:
            start, size = e["mini_start"], e["size"]
        elif e["type"] == 2:
            start, size = e["start"], e["size"]
        else:
            start, size = 0, 0
        directory += (name + b"\0" * (64 - len(name)) +
                      struct.pack("<HBBIII", len(name) + 2, e["type"], 1, NOSTREAM, e.get("right", NOSTREAM),
                                  e["child"]) + b"\0" * 16 + b"\0" * 4 + b"\0" * 16 +
                      struct.pack("<IQ", start, size))
    directory += b"\0" * (dir_sectors * SECTOR - len(directory))

    header = bytearray(b"\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1" + b"\0" * 16)
    header += struct.pack("<HHHHH", 0x3E, 3, 0xFFFE, 9, 6) + b"\0" * 6
    header += struct.pack("<IIIIIIIII", 0, fat_sectors, dir_start, 0, CUTOFF,
                          minifat_start if minifat_sectors else END, minifat_sectors, END, 0)
    difat = list(range(fat_sectors)) + [FREE] * (109 - fat_sectors)
    header += struct.pack("<109I", *difat)
    assert len(header) == 512

    body = bytearray()
    body += struct.pack("<%dI" % len(fat), *fat)
    body += directory
    body += struct.pack("<%dI" % len(minifat), *minifat)
    body += mini + b"\0" * (mini_container * SECTOR - len(mini))
    for e in regular:
        body += e["data"] + b"\0" * (-len(e["data"]) % SECTOR)
    return bytes(header + body)


def record(tag, level, payload):
    size = len(payload)
    if size >= 0xFFF:
        return struct.pack("<II", tag | level << 10 | 0xFFF << 20, size) + payload
    return struct.pack("<I", tag | level << 10 | size << 20) + payload


PARA_HEADER, PARA_TEXT, CTRL_HEADER, LIST_HEADER, TABLE = 66, 67, 71, 72, 77


def paragraph(text_units, level=0):
    return (record(PARA_HEADER, level, struct.pack("<II", len(text_units), 0)) +
            record(PARA_TEXT, level + 1, struct.pack("<%dH" % len(text_units), *text_units)))


def units(text):
    data = text.encode("utf-16-le")
    return list(struct.unpack("<%dH" % (len(data) // 2), data))


def control(code, ident):
    # an extended control occupies eight code units: the code, the control id
    # (four bytes), four more units of its own and the code again
    return [code] + list(struct.unpack("<2H", ident[::-1].encode())) + [0, 0, 0, 0, code]


def section():
    out = paragraph(units("한글 문서 첫 문단") + control(2, "secd") + units(" 끝") + [13])
    out += paragraph(units("탭") + [9, 0, 0, 0, 0, 0, 0, 9] + units("뒤 줄") + [10] + units("바꿈") + [13])
    # a 1x2 table: its paragraph holds the control, the cells follow as lists
    out += paragraph(control(11, "tbl ") + [13])
    out += record(CTRL_HEADER, 1, b"tbl "[::-1])
    out += record(TABLE, 2, b"\0" * 8)
    for cell in ("셀 하나", "셀 둘"):
        out += record(LIST_HEADER, 2, b"\0" * 8)
        out += paragraph(units(cell) + [13], level=2)
    # long enough for the record header's extended size form
    out += paragraph(units("가" * 2100) + [13])
    return out


def file_header(flags):
    return b"HWP Document File".ljust(32, b"\0") + struct.pack("<II", 0x05000300, flags) + b"\0" * 216


def deflate(data):
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    return c.compress(data) + c.flush()


def hwp(sections, flags=1, loop_directory=False, bin_data=None):
    """An HWP document; bin_data ({"BIN0001.jpg": bytes}) become BinData streams,
    compressed like the sections."""
    streams = {"FileHeader": file_header(flags), "DocInfo": deflate(b"") if flags & 1 else b""}
    for i, s in enumerate(sections):
        streams["BodyText/Section%d" % i] = deflate(s) if flags & 1 else s
    for name, data in (bin_data or {}).items():
        streams["BinData/" + name] = deflate(data) if flags & 1 else data
    return compound_file(streams, loop_directory)


def hwpx(path, bin_data=None):
    ns = 'xmlns:hp="http://www.hancom.co.kr/hwpml/2011/paragraph" xmlns:hs="http://www.hancom.co.kr/hwpml/2011/section"'
    sec0 = ('<?xml version="1.0" encoding="UTF-8"?><hs:sec %s>'
            '<hp:p><hp:run><hp:t>HWPX 첫 문단</hp:t></hp:run><hp:run><hp:t> 이어짐</hp:t></hp:run></hp:p>'
            '<hp:p><hp:run><hp:tbl><hp:tr><hp:tc><hp:subList><hp:p><hp:run><hp:t>표 셀 &amp; 하나</hp:t></hp:run></hp:p>'
            '</hp:subList></hp:tc><hp:tc><hp:subList><hp:p><hp:run><hp:t>표 셀 둘</hp:t></hp:run></hp:p></hp:subList>'
            '</hp:tc></hp:tr></hp:tbl></hp:run></hp:p></hs:sec>' % ns)
    sec1 = '<?xml version="1.0" encoding="UTF-8"?><hs:sec %s><hp:p><hp:run><hp:t>둘째 구역</hp:t></hp:run></hp:p></hs:sec>' % ns
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr(zipfile.ZipInfo("mimetype"), "application/hwp+zip")
        z.writestr("Contents/section1.xml", sec1)
        z.writestr("Contents/section0.xml", sec0)
        for name, data in (bin_data or {}).items():
            z.writestr("BinData/" + name, data)


def filetime(unix_seconds):
    """The FILETIME (100 ns ticks since 1601) of a time after the epoch."""
    return (unix_seconds + 11644473600) * 10_000_000


def summary_information(created, saved, size=72):
    """A summary-information stream of `size` bytes whose creation and last-save
    FILETIME fields (bytes 32 and 48) hold `created` and `saved`."""
    data = bytearray(b"\x11" * max(size, 56))
    struct.pack_into("<Q", data, 32, created)
    struct.pack_into("<Q", data, 48, saved)
    return bytes(data[:size])


def hwp_with_summary(summary, name="\x05HwpSummaryInformation"):
    """A small HWP compound file carrying `summary` under `name` (None: no stream)."""
    streams = {"FileHeader": file_header(1), "DocInfo": deflate(b""),
               "BodyText/Section0": deflate(paragraph(units("날짜") + [13]))}
    if summary is not None:
        streams[name] = summary
    return compound_file(streams)


def hwpx_with_metadata(path, content_hpf, name="Contents/content.hpf"):
    """An HWPX package whose package document is `content_hpf` (None: none)."""
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr(zipfile.ZipInfo("mimetype"), "application/hwp+zip")
        z.writestr("Contents/section0.xml", '<?xml version="1.0" encoding="UTF-8"?><sec/>')
        if content_hpf is not None:
            z.writestr(name, content_hpf)


def main():
    out = Path(sys.argv[1])
    out.mkdir(parents=True, exist_ok=True)
    good = hwp([section(), paragraph(units("둘째 구역") + [13])])
    (out / "sample.hwp").write_bytes(good)
    (out / "uncompressed.hwp").write_bytes(hwp([paragraph(units("압축 없음") + [13])], flags=0))
    (out / "truncated.hwp").write_bytes(good[:len(good) // 2])
    (out / "loop.hwp").write_bytes(hwp([section()], loop_directory=True))
    (out / "encrypted.hwp").write_bytes(hwp([section()], flags=3))
    # zeros inflate about a thousandfold: past the tool's per-section cap
    bomb = zlib.compressobj(9, zlib.DEFLATED, -15)
    chunk = b"\0" * (1 << 20)
    data = b"".join(bomb.compress(chunk) for _ in range(40)) + bomb.flush()
    streams = {"FileHeader": file_header(1), "BodyText/Section0": data}
    (out / "bomb.hwp").write_bytes(compound_file(streams))
    hwpx(out / "sample.hwpx")


if __name__ == "__main__":
    main()
