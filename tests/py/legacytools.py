"""Legacy binary Office files written from code for the reader tests: BIFF8
workbooks (".xls") and PowerPoint 97 decks (".ppt"), each in a compound file
made by the HWP fixture generator's writer."""
import os
import struct
import sys

ROOT = os.environ.get("DOCMILL_ROOT", os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))
sys.path.insert(0, os.path.join(ROOT, "tools", "hwp_fixtures"))

from make_hwp_fixtures import compound_file  # noqa: E402

# ---- BIFF8 ---------------------------------------------------------------------

BOF, EOF, CONTINUE, DATEMODE, FILEPASS = 0x0809, 0x000A, 0x003C, 0x0022, 0x002F
BOUNDSHEET, SST, LABELSST, LABEL, NUMBER, RK, MULRK = 0x0085, 0x00FC, 0x00FD, 0x0204, 0x0203, 0x027E, 0x00BD
BOOLERR, FORMULA, STRING, ROW, XF, FORMAT = 0x0205, 0x0006, 0x0207, 0x0208, 0x00E0, 0x041E


def rec(kind, body):
    return struct.pack("<HH", kind, len(body)) + body


def xl_string(text, short=False):
    """An XLUnicodeString: length, option byte (1 = two bytes a character), characters."""
    wide = any(ord(c) > 255 for c in text)
    chars = text.encode("utf-16-le" if wide else "latin-1")
    length = bytes([len(text)]) if short else struct.pack("<H", len(text))
    return length + bytes([1 if wide else 0]) + chars


def sst(strings, limit=8224):
    """The shared string table, cut into CONTINUE records of at most `limit`
    bytes; a string's characters cut by a record boundary go on after a fresh
    option byte."""
    parts, cur = [], bytearray(struct.pack("<II", len(strings), len(strings)))
    for s in strings:
        wide = any(ord(c) > 255 for c in s)
        step = 2 if wide else 1
        head = struct.pack("<HB", len(s), 1 if wide else 0)
        if len(cur) + len(head) > limit:
            parts.append(cur)
            cur = bytearray()
        cur += head
        rest = s
        while rest:
            room = (limit - len(cur)) // step
            if room == 0:
                parts.append(cur)
                cur = bytearray([1 if wide else 0])
                continue
            cur += rest[:room].encode("utf-16-le" if wide else "latin-1")
            rest = rest[room:]
    parts.append(cur)
    return rec(SST, bytes(parts[0])) + b"".join(rec(CONTINUE, bytes(p)) for p in parts[1:])


def cell_label_sst(row, col, index, xf=0):
    return rec(LABELSST, struct.pack("<HHHI", row, col, xf, index))


def cell_label(row, col, text, xf=0):
    return rec(LABEL, struct.pack("<HHH", row, col, xf) + xl_string(text))


def cell_number(row, col, value, xf=0):
    return rec(NUMBER, struct.pack("<HHHd", row, col, xf, value))


def rk_int(value):
    return (value << 2 | 2) & 0xFFFFFFFF


def cell_rk(row, col, value, xf=0):
    return rec(RK, struct.pack("<HHHI", row, col, xf, rk_int(value)))


def cell_mulrk(row, first, values, xf=0):
    body = struct.pack("<HH", row, first) + b"".join(struct.pack("<HI", xf, rk_int(v)) for v in values)
    return rec(MULRK, body + struct.pack("<H", first + len(values) - 1))


def cell_bool(row, col, value):
    return rec(BOOLERR, struct.pack("<HHHBB", row, col, 0, int(value), 0))


def cell_error(row, col, code=0x07):
    return rec(BOOLERR, struct.pack("<HHHBB", row, col, 0, code, 1))


def cell_formula(row, col, result, xf=0):
    """A formula with its cached result: a number, a bool, or a text (then
    followed by its STRING record)."""
    if isinstance(result, bool):
        cached = bytes([1, 0, int(result), 0, 0, 0, 0xFF, 0xFF])
    elif isinstance(result, str):
        cached = bytes([0, 0, 0, 0, 0, 0, 0xFF, 0xFF])
    else:
        cached = struct.pack("<d", result)
    # =A1+A2 as tokens: ref A1, ref A2, add
    tokens = b"\x24\x00\x00\x00\xc0" + b"\x24\x01\x00\x00\xc0" + b"\x03"
    out = rec(FORMULA, struct.pack("<HHH", row, col, xf) + cached + struct.pack("<HIH", 0, 0, len(tokens)) + tokens)
    if isinstance(result, str):
        out += rec(STRING, xl_string(result))
    return out


def row_record(row, hidden=False):
    return rec(ROW, struct.pack("<HHHHHHI", row, 0, 1, 0xFF, 0, 0, 0x120 if hidden else 0x100))


def xls_stream(sheets, strings=(), sst_limit=8224, date1904=False, encrypted=False):
    """A workbook stream. sheets: [(name, state, cell_records)], state 0 visible,
    1 hidden, 2 very hidden. XF 0 is General, XF 1 a custom date format."""
    def globals_(offsets):
        out = rec(BOF, struct.pack("<HHHHII", 0x0600, 0x0005, 0, 0, 0, 0))
        if encrypted:
            out += rec(FILEPASS, b"\x01\x00" + b"\0" * 52)
        if date1904:
            out += rec(DATEMODE, struct.pack("<H", 1))
        out += rec(FORMAT, struct.pack("<H", 164) + xl_string("yyyy-mm-dd"))
        out += rec(XF, struct.pack("<HH", 0, 0) + b"\0" * 16)
        out += rec(XF, struct.pack("<HH", 0, 164) + b"\0" * 16)
        for (name, state, _), offset in zip(sheets, offsets):
            out += rec(BOUNDSHEET, struct.pack("<IBB", offset, state, 0) + xl_string(name, short=True))
        out += sst(list(strings), sst_limit) if strings else b""
        return out + rec(EOF, b"")

    head = globals_([0] * len(sheets))
    offsets, body = [], b""
    for _, _, cells in sheets:
        offsets.append(len(head) + len(body))
        body += rec(BOF, struct.pack("<HHHHII", 0x0600, 0x0010, 0, 0, 0, 0)) + cells + rec(EOF, b"")
    return globals_(offsets) + body


CODEPAGE = 0x0042


def cell_label5(row, col, text, codepage="cp949"):
    """A BIFF5 label: a byte string in the workbook's code page."""
    data = text.encode(codepage)
    return rec(LABEL, struct.pack("<HHHH", row, col, 0, len(data)) + data)


def xls5_stream(sheets, codepage=949):
    """A BIFF5 workbook stream (the "Book" stream of Excel 5/95): byte strings
    in the code page the CODEPAGE record names, no shared strings."""
    def globals_(offsets):
        out = rec(BOF, struct.pack("<HHHH", 0x0500, 0x0005, 0, 0))
        out += rec(CODEPAGE, struct.pack("<H", codepage))
        out += rec(XF, struct.pack("<HH", 0, 0) + b"\0" * 12)
        for (name, state, _), offset in zip(sheets, offsets):
            data = name.encode("cp949")
            out += rec(BOUNDSHEET, struct.pack("<IBBB", offset, state, 0, len(data)) + data)
        return out + rec(EOF, b"")

    head = globals_([0] * len(sheets))
    offsets, body = [], b""
    for _, _, cells in sheets:
        offsets.append(len(head) + len(body))
        body += rec(BOF, struct.pack("<HHHH", 0x0500, 0x0010, 0, 0)) + cells + rec(EOF, b"")
    return globals_(offsets) + body


def xls_file(path, sheets, strings=(), stream_name="Workbook", **kw):
    data = compound_file({stream_name: xls_stream(sheets, strings, **kw)})
    with open(path, "wb") as f:
        f.write(data)
    return str(path)


# ---- PowerPoint 97 -------------------------------------------------------------------

RT_DOCUMENT, RT_SLIDE, RT_MAIN_MASTER, RT_SLIDE_LIST, RT_SLIDE_PERSIST = 0x03E8, 0x03EE, 0x03F8, 0x0FF0, 0x03F3
RT_TEXT_CHARS, RT_TEXT_HEADER, RT_USER_EDIT, RT_PERSIST_DIR, RT_CURRENT_USER = 0x0FA0, 0x0F9F, 0x0FF5, 0x1772, 0x0FF6
RT_DRAWING, RT_SHAPE, RT_CLIENT_DATA, RT_PLACEHOLDER, RT_CLIENT_TEXTBOX = 0x040C, 0xF004, 0xF011, 0x0BC3, 0xF00D


def ppt_rec(kind, body, instance=0, container=False):
    ver_instance = (instance << 4) | (0xF if container else 0)
    return struct.pack("<HHI", ver_instance, kind, len(body)) + body


def ppt_text(text):
    return ppt_rec(RT_TEXT_CHARS, text.replace("\n", "\r").encode("utf-16-le"))


def shape(text, placement=None):
    """A drawing shape holding `text`; with `placement`, a placeholder of that kind."""
    inner = b""
    if placement is not None:
        inner += ppt_rec(RT_CLIENT_DATA, ppt_rec(RT_PLACEHOLDER, struct.pack("<iBBH", 0, placement, 0, 0)),
                         container=True)
    inner += ppt_rec(RT_CLIENT_TEXTBOX, ppt_rec(RT_TEXT_HEADER, struct.pack("<I", 0)) + ppt_text(text),
                     container=True)
    return ppt_rec(RT_SHAPE, inner, container=True)


def slide_container(shapes):
    return ppt_rec(RT_SLIDE, ppt_rec(RT_DRAWING, b"".join(shapes), container=True), container=True)


def slide_list(entries, instance=0):
    """entries: [(persist id, [outline texts])]"""
    body = b""
    for persist_id, texts in entries:
        body += ppt_rec(RT_SLIDE_PERSIST, struct.pack("<IIiiI", persist_id, 0, len(texts), 0, 256 + persist_id))
        for t in texts:
            body += ppt_rec(RT_TEXT_HEADER, struct.pack("<I", 1)) + ppt_text(t)
    return ppt_rec(RT_SLIDE_LIST, body, instance=instance, container=True)


def ppt_deck(slides, outline, extra_slides=(), encrypted=False):
    """A "PowerPoint Document" stream and its "Current User" stream.

    slides: {persist id: [shapes]} slide containers joined through the persist
    directory; outline: the slide list's entries (persist id, texts);
    extra_slides: slide containers stored first with no slide-list entry (a
    title master stored as a slide record, say), under persist ids of their own."""
    stream = b""
    offsets = {}
    for persist_id, shapes in list(extra_slides) + list(slides.items()):
        offsets[persist_id] = len(stream)
        stream += slide_container(shapes)
    document = ppt_rec(RT_DOCUMENT, slide_list(outline), container=True)
    offsets[1] = len(stream)
    stream += document
    directory = b""
    for persist_id in sorted(offsets):
        directory += struct.pack("<II", persist_id | 1 << 20, offsets[persist_id])
    dir_offset = len(stream)
    stream += ppt_rec(RT_PERSIST_DIR, directory)
    edit_offset = len(stream)
    stream += ppt_rec(RT_USER_EDIT, struct.pack("<IHBBIIIIHH", 0, 0, 0, 3, 0, dir_offset, 1, 100, 1, 0))
    token = 0xF3D1C4DF if encrypted else 0xE391C05F
    user = ppt_rec(RT_CURRENT_USER, struct.pack("<IIIHHHBBH", 20, token, edit_offset, 0, 0, 1012, 3, 0, 0))
    return stream, user


def ppt_file(path, slides, outline, **kw):
    stream, user = ppt_deck(slides, outline, **kw)
    data = compound_file({"PowerPoint Document": stream, "Current User": user})
    with open(path, "wb") as f:
        f.write(data)
    return str(path)
