"""HWPX (OWPML) package writer of the HWPDocument stand-in.

`write_hwpx(path, calls)` lays the recorded writer calls out as a real HWPX
package: `mimetype` first and stored, `version.xml`, `META-INF/container.xml`,
`Contents/content.hpf` (the manifest of the section and the images),
`Contents/header.xml` (one Hangul font face; character and paragraph shapes
for body text, three heading levels, the note and table cells; border fills
for the tables) and `Contents/section0.xml`; pictures go into `BinData/`,
sized from their PNG header. The package is written in place: its caller
names a temporary of its own and gives it the final name once it is whole;
a failed write leaves nothing. When HOST_HWPX_WRITE_HOLD names a folder (see
stand_in_hold), the write holds with the package half written.
"""
import contextlib
import os
import struct
import xml.etree.ElementTree as ET
import zipfile

from stand_in_hold import hold

NS = {
    "ha": "http://www.hancom.co.kr/hwpml/2011/app",
    "hp": "http://www.hancom.co.kr/hwpml/2011/paragraph",
    "hs": "http://www.hancom.co.kr/hwpml/2011/section",
    "hc": "http://www.hancom.co.kr/hwpml/2011/core",
    "hh": "http://www.hancom.co.kr/hwpml/2011/head",
    "hv": "http://www.hancom.co.kr/hwpml/2011/version",
    "opf": "http://www.idpf.org/2007/opf/",
    "ocf": "urn:oasis:names:tc:opendocument:xmlns:container",
}
for _prefix, _uri in NS.items():
    ET.register_namespace(_prefix, _uri)

MIMETYPE = "application/hwp+zip"
FONT_FACE = "나눔고딕"
LANGS = ("HANGUL", "LATIN", "HANJA", "JAPANESE", "OTHER", "SYMBOL", "USER")

# A4 portrait with 30 mm side margins, in HWPUNIT (1/7200 inch).
PAGE_WIDTH, PAGE_HEIGHT = 59528, 84186
MARGIN_SIDE, MARGIN_TOP, MARGIN_BOTTOM = 8504, 5668, 4252
TEXT_WIDTH = PAGE_WIDTH - 2 * MARGIN_SIDE
TEXT_HEIGHT = PAGE_HEIGHT - MARGIN_TOP - MARGIN_BOTTOM - 2 * 4252
UNITS_PER_PIXEL = 75  # 7200 / 96 dpi

# Character shapes: (id, height in 1/100 pt, bold, colour).
CHAR_BODY, CHAR_H1, CHAR_H2, CHAR_H3, CHAR_NOTE, CHAR_CELL, CHAR_HEADER_CELL = range(7)
CHAR_SHAPES = [(CHAR_BODY, 1000, False, "#000000"), (CHAR_H1, 2000, True, "#000000"),
               (CHAR_H2, 1600, True, "#1F3864"), (CHAR_H3, 1300, True, "#000000"),
               (CHAR_NOTE, 900, False, "#444444"), (CHAR_CELL, 900, False, "#000000"),
               (CHAR_HEADER_CELL, 900, True, "#000000")]
# Paragraph shapes: (id, horizontal alignment, space before, space after, border fill).
PARA_BODY, PARA_HEADING, PARA_NOTE, PARA_CELL = range(4)
PARA_SHAPES = [(PARA_BODY, "JUSTIFY", 0, 0, 1), (PARA_HEADING, "LEFT", 600, 400, 1),
               (PARA_NOTE, "LEFT", 0, 0, 4), (PARA_CELL, "LEFT", 0, 0, 1)]
HEADING_SHAPES = {1: CHAR_H1, 2: CHAR_H2, 3: CHAR_H3}
# Border fills: 1 none, 2 a table of style 2, 3 a header row of style 7, 4 the note's shading.
FILL_NONE, FILL_TABLE, FILL_HEADER, FILL_NOTE = 1, 2, 3, 4
TABLE_STYLES = {2: FILL_TABLE}
HEADER_STYLES = {7: FILL_HEADER}


def png_size(path):
    """(width, height) in pixels from a PNG file's header; ValueError for anything else."""
    with open(path, "rb") as f:
        head = f.read(24)
    if len(head) < 24 or head[:8] != b"\x89PNG\r\n\x1a\n" or head[12:16] != b"IHDR":
        raise ValueError("PNG 이미지가 아닙니다: %s" % path)
    return struct.unpack(">II", head[16:24])


def _q(prefix, name):
    return "{%s}%s" % (NS[prefix], name)


def _el(parent, prefix, tag, **attrs):
    node = ET.SubElement(parent, _q(prefix, tag)) if parent is not None else ET.Element(_q(prefix, tag))
    for key, value in attrs.items():
        node.set(key.rstrip("_"), str(value))
    return node


def _xml(root):
    return b'<?xml version="1.0" encoding="UTF-8" standalone="yes" ?>' + ET.tostring(root, encoding="utf-8")


class _Section:
    """Builds section0.xml paragraph by paragraph."""

    def __init__(self):
        self.root = _el(None, "hs", "sec")
        self.next_id = 0
        self.page_break = False
        self.images = []  # (item id, source path)
        self._first = True

    def paragraph(self, parent=None, para=PARA_BODY, char=CHAR_BODY, text=None):
        p = _el(self.root if parent is None else parent, "hp", "p", id=self._id(), paraPrIDRef=para,
                styleIDRef=0, pageBreak=1 if (self.page_break and parent is None) else 0, columnBreak=0, merged=0)
        if parent is None:
            self.page_break = False
        run = _el(p, "hp", "run", charPrIDRef=char)
        if self._first and parent is None:
            self._first = False
            self._section_properties(run)
        if text is not None:
            _el(run, "hp", "t").text = text
        return run

    def _id(self):
        self.next_id += 1
        return self.next_id

    def _section_properties(self, run):
        sec = _el(run, "hp", "secPr", id="", textDirection="HORIZONTAL", spaceColumns=1134, tabStop=8000,
                  outlineShapeIDRef=0, memoShapeIDRef=0, textVerticalWidthHead=0, masterPageCnt=0)
        _el(sec, "hp", "grid", lineGrid=0, charGrid=0, wonggojiFormat=0)
        _el(sec, "hp", "startNum", pageStartsOn="BOTH", page=0, pic=0, tbl=0, equation=0)
        _el(sec, "hp", "visibility", hideFirstHeader=0, hideFirstFooter=0, hideFirstMasterPage=0, border="SHOW_ALL",
            fill="SHOW_ALL", hideFirstPageNum=0, hideFirstEmptyLine=0, showLineNumber=0)
        page = _el(sec, "hp", "pagePr", landscape="WIDELY", width=PAGE_WIDTH, height=PAGE_HEIGHT,
                   gutterType="LEFT_ONLY")
        _el(page, "hp", "margin", header=4252, footer=4252, gutter=0, left=MARGIN_SIDE, right=MARGIN_SIDE,
            top=MARGIN_TOP, bottom=MARGIN_BOTTOM)

    def table(self, header, data, style, header_style):
        header = [str(c) for c in (header or [])]
        rows = [[str(c) for c in row] for row in (data or [])]
        show_header = any(cell.strip() for cell in header)
        body = ([header] if show_header else []) + rows
        columns = max((len(r) for r in body), default=0)
        if columns == 0:
            return
        run = self.paragraph()
        cell_width = TEXT_WIDTH // columns
        tbl = _el(run, "hp", "tbl", id=self._id(), zOrder=0, numberingType="TABLE", textWrap="TOP_AND_BOTTOM",
                  textFlow="BOTH_SIDES", lock=0, dropcapstyle="None", pageBreak="CELL",
                  repeatHeader=1 if show_header else 0, rowCnt=len(body), colCnt=columns, cellSpacing=0,
                  borderFillIDRef=TABLE_STYLES.get(style, FILL_TABLE), noAdjust=0)
        _el(tbl, "hp", "sz", width=cell_width * columns, widthRelTo="ABSOLUTE", height=1000 * len(body),
            heightRelTo="ABSOLUTE", protect=0)
        self._position(tbl)
        _el(tbl, "hp", "inMargin", left=510, right=510, top=141, bottom=141)
        header_fill = HEADER_STYLES.get(header_style, FILL_HEADER)
        for r, row in enumerate(body):
            tr = _el(tbl, "hp", "tr")
            is_header = show_header and r == 0
            for c in range(columns):
                tc = _el(tr, "hp", "tc", name="", header=int(is_header), hasMargin=0, protect=0, editable=0,
                         dirty=0, borderFillIDRef=header_fill if is_header else FILL_TABLE)
                sub = _el(tc, "hp", "subList", id="", textDirection="HORIZONTAL", lineWrap="BREAK",
                          vertAlign="CENTER", linkListIDRef=0, linkListNextIDRef=0, textWidth=0, textHeight=0,
                          hasTextRef=0, hasNumRef=0)
                text = row[c] if c < len(row) else ""
                for line in text.split("\n"):
                    self.paragraph(sub, PARA_CELL, CHAR_HEADER_CELL if is_header else CHAR_CELL, line)
                _el(tc, "hp", "cellAddr", colAddr=c, rowAddr=r)
                _el(tc, "hp", "cellSpan", colSpan=1, rowSpan=1)
                _el(tc, "hp", "cellSz", width=cell_width, height=1000)
                _el(tc, "hp", "cellMargin", left=510, right=510, top=141, bottom=141)

    def picture(self, path):
        width_px, height_px = png_size(path)
        width, height = width_px * UNITS_PER_PIXEL, height_px * UNITS_PER_PIXEL
        scale = min(1.0, TEXT_WIDTH / width if width else 1.0, TEXT_HEIGHT / height if height else 1.0)
        shown_w, shown_h = int(width * scale), int(height * scale)
        item = "image%d" % (len(self.images) + 1)
        self.images.append((item, path))
        run = self.paragraph()
        pic = _el(run, "hp", "pic", id=self._id(), zOrder=0, numberingType="PICTURE", textWrap="TOP_AND_BOTTOM",
                  textFlow="BOTH_SIDES", lock=0, dropcapstyle="None", href="", groupLevel=0, instid=self.next_id,
                  reverse=0)
        _el(pic, "hp", "offset", x=0, y=0)
        _el(pic, "hp", "orgSz", width=width, height=height)
        _el(pic, "hp", "curSz", width=shown_w, height=shown_h)
        _el(pic, "hp", "flip", horizontal=0, vertical=0)
        _el(pic, "hp", "rotationInfo", angle=0, centerX=shown_w // 2, centerY=shown_h // 2, rotateimage=1)
        _el(pic, "hc", "img", binaryItemIDRef=item, bright=0, contrast=0, effect="REAL_PIC", alpha=0)
        rect = _el(pic, "hp", "imgRect")
        for i, (x, y) in enumerate(((0, 0), (width, 0), (width, height), (0, height))):
            _el(rect, "hc", "pt%d" % i, x=x, y=y)
        _el(pic, "hp", "imgClip", left=0, right=width, top=0, bottom=height)
        _el(pic, "hp", "inMargin", left=0, right=0, top=0, bottom=0)
        _el(pic, "hp", "imgDim", dimwidth=width, dimheight=height)
        _el(pic, "hp", "sz", width=shown_w, widthRelTo="ABSOLUTE", height=shown_h, heightRelTo="ABSOLUTE",
            protect=0)
        self._position(pic)

    def _position(self, node):
        _el(node, "hp", "pos", treatAsChar=1, affectLSpacing=0, flowWithText=1, allowOverlap=0, holdAnchorAndSO=0,
            vertRelTo="PARA", horzRelTo="COLUMN", vertAlign="TOP", horzAlign="LEFT", vertOffset=0, horzOffset=0)
        _el(node, "hp", "outMargin", left=0, right=0, top=0, bottom=0)


def _section_xml(calls):
    sec = _Section()
    for name, args, kwargs in calls:
        text = str(args[0]) if args else str(kwargs.get("text", ""))
        if name == "add_heading":
            level = kwargs.get("level", 1)
            sec.paragraph(para=PARA_HEADING, char=HEADING_SHAPES.get(level, CHAR_H3), text=text)
        elif name == "add_paragraph":
            sec.paragraph(text=text)
        elif name == "add_tooltip":
            sec.paragraph(para=PARA_NOTE, char=CHAR_NOTE, text=text)
        elif name == "add_image":
            sec.picture(args[0] if args else kwargs["image_path"])
        elif name == "add_table":
            sec.table(kwargs.get("header"), kwargs.get("data"), kwargs.get("style"), kwargs.get("header_style"))
        elif name == "add_page_break":
            sec.page_break = True
    if sec.page_break or sec._first:
        sec.paragraph()
    return sec


def _border_fill(parent, fill_id, border, face=None):
    fill = _el(parent, "hh", "borderFill", id=fill_id, threeD=0, shadow=0, centerLine="NONE",
               breakCellSeparateLine=0)
    _el(fill, "hh", "slash", type="NONE", Crooked=0, isCounter=0)
    _el(fill, "hh", "backSlash", type="NONE", Crooked=0, isCounter=0)
    for side in ("leftBorder", "rightBorder", "topBorder", "bottomBorder"):
        _el(fill, "hh", side, type=border, width="0.12 mm", color="#000000")
    _el(fill, "hh", "diagonal", type="SOLID", width="0.1 mm", color="#000000")
    if face:
        brush = _el(fill, "hc", "fillBrush")
        _el(brush, "hc", "winBrush", faceColor=face, hatchColor="#999999", alpha=0)


def _header_xml():
    head = _el(None, "hh", "head", version="1.4", secCnt=1)
    _el(head, "hh", "beginNum", page=1, footnote=1, endnote=1, pic=1, tbl=1, equation=1)
    refs = _el(head, "hh", "refList")
    faces = _el(refs, "hh", "fontfaces", itemCnt=len(LANGS))
    for lang in LANGS:
        face = _el(faces, "hh", "fontface", lang=lang, fontCnt=1)
        _el(face, "hh", "font", id=0, face=FONT_FACE, type="TTF", isEmbedded=0)
    fills = _el(refs, "hh", "borderFills", itemCnt=4)
    _border_fill(fills, FILL_NONE, "NONE")
    _border_fill(fills, FILL_TABLE, "SOLID")
    _border_fill(fills, FILL_HEADER, "SOLID", "#DDE4EE")
    _border_fill(fills, FILL_NOTE, "SOLID", "#EEF2F7")
    chars = _el(refs, "hh", "charProperties", itemCnt=len(CHAR_SHAPES))
    for char_id, height, bold, colour in CHAR_SHAPES:
        char = _el(chars, "hh", "charPr", id=char_id, height=height, textColor=colour, shadeColor="none",
                   useFontSpace=0, useKerning=0, symMark="NONE", borderFillIDRef=FILL_NONE)
        for tag, value in (("fontRef", 0), ("ratio", 100), ("spacing", 0), ("relSz", 100), ("offset", 0)):
            _el(char, "hh", tag, **{lang.lower(): value for lang in LANGS})
        if bold:
            _el(char, "hh", "bold")
        _el(char, "hh", "underline", type="NONE", shape="SOLID", color="#000000")
        _el(char, "hh", "strikeout", shape="NONE", color="#000000")
        _el(char, "hh", "outline", type="NONE")
        _el(char, "hh", "shadow", type="NONE", color="#B2B2B2", offsetX=10, offsetY=10)
    tabs = _el(refs, "hh", "tabProperties", itemCnt=1)
    _el(tabs, "hh", "tabPr", id=0, autoTabLeft=0, autoTabRight=0)
    paras = _el(refs, "hh", "paraProperties", itemCnt=len(PARA_SHAPES))
    for para_id, align, before, after, fill in PARA_SHAPES:
        para = _el(paras, "hh", "paraPr", id=para_id, tabPrIDRef=0, condense=0, fontLineHeight=0, snapToGrid=1,
                   suppressLineNumbers=0, checked=0)
        _el(para, "hh", "align", horizontal=align, vertical="BASELINE")
        _el(para, "hh", "heading", type="NONE", idRef=0, level=0)
        _el(para, "hh", "breakSetting", breakLatinWord="KEEP_WORD", breakNonLatinWord="BREAK_WORD",
            widowOrphan=0, keepWithNext=int(para_id == PARA_HEADING), keepLines=0, pageBreakBefore=0,
            lineWrap="BREAK")
        margin = _el(para, "hh", "margin")
        for tag, value in (("intent", 0), ("left", 0), ("right", 0), ("prev", before), ("next", after)):
            _el(margin, "hc", tag, value=value, unit="HWPUNIT")
        _el(para, "hh", "lineSpacing", type="PERCENT", value=160, unit="HWPUNIT")
        _el(para, "hh", "border", borderFillIDRef=fill, offsetLeft=0, offsetRight=0, offsetTop=0, offsetBottom=0,
            connect=0, ignoreMargin=0)
    styles = _el(refs, "hh", "styles", itemCnt=1)
    _el(styles, "hh", "style", id=0, type="PARA", name="바탕글", engName="Normal", paraPrIDRef=PARA_BODY,
        charPrIDRef=CHAR_BODY, nextStyleIDRef=0, langID=1042, lockForm=0)
    _el(head, "hh", "compatibleDocument", targetProgram="HWP201X")
    return _xml(head)


def _content_hpf(images, title):
    package = _el(None, "opf", "package", version="", id="", **{"unique-identifier": ""})
    meta = _el(package, "opf", "metadata")
    _el(meta, "opf", "title").text = title
    _el(meta, "opf", "language").text = "ko"
    manifest = _el(package, "opf", "manifest")
    _el(manifest, "opf", "item", id="header", href="Contents/header.xml", **{"media-type": "application/xml"})
    _el(manifest, "opf", "item", id="section0", href="Contents/section0.xml", **{"media-type": "application/xml"})
    for item, _ in images:
        _el(manifest, "opf", "item", id=item, href="BinData/%s.png" % item, isEmbeded=1,
            **{"media-type": "image/png"})
    spine = _el(package, "opf", "spine")
    _el(spine, "opf", "itemref", idref="header", linear="yes")
    _el(spine, "opf", "itemref", idref="section0", linear="yes")
    return _xml(package)


def _container_xml():
    container = _el(None, "ocf", "container")
    files = _el(container, "ocf", "rootfiles")
    _el(files, "ocf", "rootfile", **{"full-path": "Contents/content.hpf",
                                     "media-type": "application/hwpml-package+xml"})
    return _xml(container)


def _version_xml():
    version = _el(None, "hv", "HCFVersion", tagetApplication="WORDPROCESSOR", major=5, minor=1, micro=0,
                  buildNumber=0, os=1, xmlVersion="1.4", application="plancraft", appVersion="1.0")
    return _xml(version)


def write_hwpx(path, calls):
    sec = _section_xml(calls)
    title = next((str(a[0]) for n, a, k in calls if n == "add_heading" and a), "")
    # Written in place: the caller gives a name of its own and takes it to the
    # final one once the file is whole. A failed write leaves nothing.
    try:
        with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
            z.writestr(zipfile.ZipInfo("mimetype"), MIMETYPE, compress_type=zipfile.ZIP_STORED)
            z.writestr("version.xml", _version_xml())
            hold("HOST_HWPX_WRITE_HOLD")
            z.writestr("META-INF/container.xml", _container_xml())
            z.writestr("Contents/content.hpf", _content_hpf(sec.images, title))
            z.writestr("Contents/header.xml", _header_xml())
            z.writestr("Contents/section0.xml", _xml(sec.root))
            for item, source in sec.images:
                z.write(source, "BinData/%s.png" % item)
    except BaseException:
        with contextlib.suppress(FileNotFoundError):
            os.unlink(path)
        raise
