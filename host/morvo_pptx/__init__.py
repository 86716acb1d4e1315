"""Stand-in for the platform's slide generator package.

Writes real PresentationML decks with zipfile from a small fixed template of
its own: one slide master with a background and a logo picture, one slide
layout per `SlideLayout` name, a theme whose East Asian font is NanumGothic.
`generate_with_template(records, path)` builds one slide per `SlideContent`
record; the `add_*_slide` calls collect the same records and `save(path)`
writes them. `PPTXGenerator` records its calls in `calls`; `fail_on[name]`
makes an operation raise, `raise_on_init` makes construction raise.

A deck is written in place: its caller names a temporary of its own and
gives it the final name once it is whole; a failed write leaves nothing.
HOST_PPTX_WRITE_PAUSE (seconds) waits before each part of the package is
written, as a slow disk would.
"""
import contextlib
import os
import struct
import time
import zipfile
import zlib
from xml.sax.saxutils import escape


class AspectRatio:
    RATIO_16_9 = "16:9"
    RATIO_4_3 = "4:3"


class SlideLayout:
    BASIC = "basic"
    TWO_COLUMN = "two_column"
    THREE_COLUMN = "three_column"
    LARGE_IMAGE = "large_image"
    IMAGE_LEFT = "image_left"
    IMAGE_RIGHT = "image_right"
    TEXT_SMALL_TABLE = "text_small_table"
    TEXT_LARGE_TABLE = "text_large_table"
    LARGE_TABLE = "large_table"
    ALL = (BASIC, TWO_COLUMN, THREE_COLUMN, LARGE_IMAGE, IMAGE_LEFT, IMAGE_RIGHT,
           TEXT_SMALL_TABLE, TEXT_LARGE_TABLE, LARGE_TABLE)


class SlideContent:
    """One slide: every field has a default, so a record names only what it sets."""

    def __init__(self, title="", subtitle="", content="", layout=SlideLayout.BASIC,
                 image_path=None, table_headers=None, table_data=None):
        self.title = title
        self.subtitle = subtitle
        self.content = content
        self.layout = layout
        self.image_path = image_path
        self.table_headers = table_headers
        self.table_data = table_data

    def __repr__(self):
        return "SlideContent(%r)" % (self.__dict__,)


_NS = ('xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" '
       'xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships" '
       'xmlns:p="http://schemas.openxmlformats.org/presentationml/2006/main"')
_REL = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
_CT = "application/vnd.openxmlformats-officedocument.presentationml."
_XML = '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
_EMU = 914400  # per inch
_SIZES = {AspectRatio.RATIO_4_3: (9144000, 6858000), AspectRatio.RATIO_16_9: (12192000, 6858000)}


def _png(width, height, rgb):
    """A plain PNG of one colour."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    row = b"\x00" + bytes(rgb) * width
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(row * height)) + chunk(b"IEND", b""))


_LOGO = _png(48, 16, (31, 78, 121))


def _png_size(data):
    """Width and height from a PNG's IHDR; None when the bytes are not a PNG."""
    if len(data) < 24 or data[:8] != b"\x89PNG\r\n\x1a\n" or data[12:16] != b"IHDR":
        return None
    return struct.unpack(">II", data[16:24])


def _rels(entries):
    body = "".join('<Relationship Id="%s" Type="%s%s" Target="%s"/>' % (rid, _REL, kind, escape(target))
                   for rid, kind, target in entries)
    return _XML + ('<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
                   '%s</Relationships>' % body)


def _paragraphs(lines, size=1800, bold=False):
    out = []
    for line in lines:
        if line == "":
            out.append('<a:p><a:endParaRPr lang="ko-KR" sz="%d"/></a:p>' % size)
            continue
        out.append('<a:p><a:r><a:rPr lang="ko-KR" sz="%d"%s/><a:t>%s</a:t></a:r></a:p>'
                   % (size, ' b="1"' if bold else "", escape(line)))
    return "".join(out) or '<a:p><a:endParaRPr lang="ko-KR"/></a:p>'


class _Shapes:
    """The shape tree of one slide, ids counted from 2."""

    def __init__(self):
        self.parts = []
        self.next_id = 2

    def _id(self):
        self.next_id += 1
        return self.next_id - 1

    def text(self, name, box, lines, size=1800, bold=False):
        x, y, cx, cy = box
        self.parts.append(
            '<p:sp><p:nvSpPr><p:cNvPr id="%d" name="%s"/><p:cNvSpPr txBox="1"/><p:nvPr/></p:nvSpPr>'
            '<p:spPr><a:xfrm><a:off x="%d" y="%d"/><a:ext cx="%d" cy="%d"/></a:xfrm>'
            '<a:prstGeom prst="rect"><a:avLst/></a:prstGeom><a:noFill/></p:spPr>'
            '<p:txBody><a:bodyPr wrap="square"><a:normAutofit/></a:bodyPr><a:lstStyle/>%s</p:txBody></p:sp>'
            % (self._id(), name, x, y, cx, cy, _paragraphs(lines, size, bold)))

    def picture(self, rid, box, name="Picture"):
        x, y, cx, cy = box
        self.parts.append(
            '<p:pic><p:nvPicPr><p:cNvPr id="%d" name="%s"/><p:cNvPicPr><a:picLocks noChangeAspect="1"/>'
            '</p:cNvPicPr><p:nvPr/></p:nvPicPr><p:blipFill><a:blip r:embed="%s"/><a:stretch><a:fillRect/>'
            '</a:stretch></p:blipFill><p:spPr><a:xfrm><a:off x="%d" y="%d"/><a:ext cx="%d" cy="%d"/></a:xfrm>'
            '<a:prstGeom prst="rect"><a:avLst/></a:prstGeom></p:spPr></p:pic>'
            % (self._id(), name, rid, x, y, cx, cy))

    def table(self, rows, box):
        x, y, cx, cy = box
        columns = max(len(r) for r in rows)
        width = cx // columns
        height = min(cy // len(rows), 457200)
        grid = "".join('<a:gridCol w="%d"/>' % width for _ in range(columns))
        body = []
        for index, row in enumerate(rows):
            cells = list(row) + [""] * (columns - len(row))
            body.append('<a:tr h="%d">%s</a:tr>' % (height, "".join(
                '<a:tc><a:txBody><a:bodyPr/><a:lstStyle/>%s</a:txBody><a:tcPr/></a:tc>'
                % _paragraphs([str(c)], 1200, index == 0) for c in cells)))
        self.parts.append(
            '<p:graphicFrame><p:nvGraphicFramePr><p:cNvPr id="%d" name="Table"/><p:cNvGraphicFramePr>'
            '<a:graphicFrameLocks noGrp="1"/></p:cNvGraphicFramePr><p:nvPr/></p:nvGraphicFramePr>'
            '<p:xfrm><a:off x="%d" y="%d"/><a:ext cx="%d" cy="%d"/></p:xfrm><a:graphic>'
            '<a:graphicData uri="http://schemas.openxmlformats.org/drawingml/2006/table"><a:tbl>'
            '<a:tblPr firstRow="1" bandRow="1"/><a:tblGrid>%s</a:tblGrid>%s</a:tbl></a:graphicData></a:graphic>'
            '</p:graphicFrame>' % (self._id(), x, y, width * columns, height * len(rows), grid, "".join(body)))

    def tree(self):
        return ('<p:spTree><p:nvGrpSpPr><p:cNvPr id="1" name=""/><p:cNvGrpSpPr/><p:nvPr/></p:nvGrpSpPr>'
                '<p:grpSpPr/>%s</p:spTree>' % "".join(self.parts))


def _text(value):
    return "" if value is None else str(value)


class _PausedZip(zipfile.ZipFile):
    """The package, each part written after HOST_PPTX_WRITE_PAUSE seconds."""

    def __init__(self, path):
        super().__init__(path, "w", zipfile.ZIP_DEFLATED)
        self.pause = float(os.environ.get("HOST_PPTX_WRITE_PAUSE") or 0)

    def writestr(self, name, data, *args, **kwargs):
        if self.pause > 0:
            time.sleep(self.pause)
        super().writestr(name, data, *args, **kwargs)


class _DeckWriter:
    """One deck written from records: the template parts plus a slide per record."""

    def __init__(self, aspect_ratio):
        self.width, self.height = _SIZES.get(aspect_ratio, _SIZES[AspectRatio.RATIO_4_3])
        self.media = []  # (part name, bytes)

    def _picture_box(self, data, area):
        x, y, cx, cy = area
        size = _png_size(data)
        if not size or not size[0] or not size[1]:
            return area
        scale = min(cx / size[0], cy / size[1])
        w, h = int(size[0] * scale), int(size[1] * scale)
        return (x + (cx - w) // 2, y + (cy - h) // 2, w, h)

    def _add_picture(self, shapes, rels, path, area):
        with open(path, "rb") as f:
            data = f.read()
        name = "media/image%d.png" % (len(self.media) + 1)
        self.media.append(("ppt/" + name, data))
        rid = "rId%d" % (len(rels) + 1)
        rels.append((rid, "image", "../" + name))
        shapes.picture(rid, self._picture_box(data, area))

    def slide(self, record, first):
        """The slide XML, its relationships and the layout index of one record."""
        margin = _EMU // 2
        w, h = self.width, self.height
        title_box = (margin, margin, w - 2 * margin, _EMU)
        body = (margin, margin + _EMU + _EMU // 8, w - 2 * margin, h - 2 * margin - _EMU - _EMU // 8)
        bx, by, bw, bh = body
        layout = getattr(record, "layout", None) or SlideLayout.BASIC
        if layout not in SlideLayout.ALL:
            layout = SlideLayout.BASIC
        title = _text(getattr(record, "title", ""))
        subtitle = _text(getattr(record, "subtitle", ""))
        lines = _text(getattr(record, "content", "")).split("\n") if getattr(record, "content", "") else []
        image = getattr(record, "image_path", None)
        headers = getattr(record, "table_headers", None)
        data = getattr(record, "table_data", None)
        rows = ([list(headers)] if headers else []) + [list(r) for r in (data or [])]
        shapes, rels = _Shapes(), [("rId1", "slideLayout", "../slideLayouts/slideLayout%d.xml"
                                    % (SlideLayout.ALL.index(layout) + 1))]
        if first and subtitle:
            shapes.text("Title", (margin, h // 3, w - 2 * margin, _EMU), [title], 3600, True)
            shapes.text("Subtitle", (margin, h // 3 + _EMU + _EMU // 4, w - 2 * margin, _EMU), [subtitle], 2000)
        else:
            shapes.text("Title", title_box, [title], 2800, True)
        left, right = (bx, by, bw // 2 - margin // 2, bh), (bx + bw // 2 + margin // 2, by, bw // 2 - margin // 2, bh)
        if image and rows:
            self._add_picture(shapes, rels, image, left)
            shapes.table(rows, right)
        elif image:
            if not lines:
                self._add_picture(shapes, rels, image, body)
            elif layout == SlideLayout.LARGE_IMAGE:
                top = (bx, by, bw, bh * 2 // 3)
                self._add_picture(shapes, rels, image, top)
                shapes.text("Body", (bx, by + bh * 2 // 3, bw, bh // 3), lines, 1400)
            else:
                pic, text = (right, left) if layout == SlideLayout.IMAGE_RIGHT else (left, right)
                self._add_picture(shapes, rels, image, pic)
                shapes.text("Body", text, lines, 1400)
        elif rows:
            if lines:
                shapes.text("Body", (bx, by, bw, bh // 3), lines, 1400)
                shapes.table(rows, (bx, by + bh // 3, bw, bh * 2 // 3))
            else:
                shapes.table(rows, body)
        elif lines:
            columns = {SlideLayout.TWO_COLUMN: 2, SlideLayout.THREE_COLUMN: 3}.get(layout, 1)
            per = -(-len(lines) // columns)
            gap = margin // 2
            cw = (bw - gap * (columns - 1)) // columns
            for index in range(columns):
                part = lines[index * per:(index + 1) * per]
                if part:
                    shapes.text("Body %d" % (index + 1), (bx + index * (cw + gap), by, cw, bh), part, 1600)
        xml = (_XML + '<p:sld %s><p:cSld>%s</p:cSld><p:clrMapOvr><a:masterClrMapping/></p:clrMapOvr></p:sld>'
               % (_NS, shapes.tree()))
        return xml, rels

    def write(self, records, path):
        slides = [self.slide(record, index == 0) for index, record in enumerate(records)]
        layouts = SlideLayout.ALL
        types = ['<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>',
                 '<Default Extension="xml" ContentType="application/xml"/>',
                 '<Default Extension="png" ContentType="image/png"/>',
                 '<Override PartName="/ppt/presentation.xml" ContentType="%spresentation.main+xml"/>' % _CT,
                 '<Override PartName="/ppt/slideMasters/slideMaster1.xml" ContentType="%sslideMaster+xml"/>' % _CT,
                 '<Override PartName="/ppt/theme/theme1.xml" '
                 'ContentType="application/vnd.openxmlformats-officedocument.theme+xml"/>']
        types += ['<Override PartName="/ppt/slideLayouts/slideLayout%d.xml" ContentType="%sslideLayout+xml"/>'
                  % (i + 1, _CT) for i in range(len(layouts))]
        types += ['<Override PartName="/ppt/slides/slide%d.xml" ContentType="%sslide+xml"/>' % (i + 1, _CT)
                  for i in range(len(slides))]
        pres_rels = [("rId1", "slideMaster", "slideMasters/slideMaster1.xml"), ("rId2", "theme", "theme/theme1.xml")]
        pres_rels += [("rId%d" % (i + 3), "slide", "slides/slide%d.xml" % (i + 1)) for i in range(len(slides))]
        presentation = (
            _XML + '<p:presentation %s><p:sldMasterIdLst><p:sldMasterId id="2147483648" r:id="rId1"/>'
            '</p:sldMasterIdLst>%s<p:sldSz cx="%d" cy="%d"/><p:notesSz cx="6858000" cy="9144000"/>'
            '</p:presentation>' % (
                _NS, ("<p:sldIdLst>%s</p:sldIdLst>" % "".join(
                    '<p:sldId id="%d" r:id="rId%d"/>' % (256 + i, i + 3) for i in range(len(slides))))
                if slides else "", self.width, self.height))
        try:
            with _PausedZip(path) as z:
                z.writestr("[Content_Types].xml", _XML + '<Types xmlns="http://schemas.openxmlformats.org/'
                           'package/2006/content-types">%s</Types>' % "".join(types))
                z.writestr("_rels/.rels", _rels([("rId1", "officeDocument", "ppt/presentation.xml")]))
                z.writestr("ppt/presentation.xml", presentation)
                z.writestr("ppt/_rels/presentation.xml.rels", _rels(pres_rels))
                z.writestr("ppt/slideMasters/slideMaster1.xml", self._master())
                z.writestr("ppt/slideMasters/_rels/slideMaster1.xml.rels", _rels(
                    [("rId%d" % (i + 1), "slideLayout", "../slideLayouts/slideLayout%d.xml" % (i + 1))
                     for i in range(len(layouts))]
                    + [("rId%d" % (len(layouts) + 1), "theme", "../theme/theme1.xml"),
                       ("rId%d" % (len(layouts) + 2), "image", "../media/logo.png")]))
                z.writestr("ppt/media/logo.png", _LOGO)
                for i, name in enumerate(layouts):
                    z.writestr("ppt/slideLayouts/slideLayout%d.xml" % (i + 1), _XML + (
                        '<p:sldLayout %s preserve="1"><p:cSld name="%s"><p:spTree><p:nvGrpSpPr><p:cNvPr id="1" '
                        'name=""/><p:cNvGrpSpPr/><p:nvPr/></p:nvGrpSpPr><p:grpSpPr/></p:spTree></p:cSld>'
                        '<p:clrMapOvr><a:masterClrMapping/></p:clrMapOvr></p:sldLayout>' % (_NS, name)))
                    z.writestr("ppt/slideLayouts/_rels/slideLayout%d.xml.rels" % (i + 1),
                               _rels([("rId1", "slideMaster", "../slideMasters/slideMaster1.xml")]))
                z.writestr("ppt/theme/theme1.xml", _THEME)
                for i, (xml, rels) in enumerate(slides):
                    z.writestr("ppt/slides/slide%d.xml" % (i + 1), xml)
                    z.writestr("ppt/slides/_rels/slide%d.xml.rels" % (i + 1), _rels(rels))
                for name, data in self.media:
                    z.writestr(name, data)
        except BaseException:
            with contextlib.suppress(FileNotFoundError):
                os.unlink(path)
            raise

    def _master(self):
        logo_w, logo_h = _EMU, _EMU // 3
        shapes = _Shapes()
        shapes.picture("rId%d" % (len(SlideLayout.ALL) + 2),
                       (self.width - logo_w - _EMU // 4, self.height - logo_h - _EMU // 4, logo_w, logo_h), "Logo")
        layout_ids = "".join('<p:sldLayoutId id="%d" r:id="rId%d"/>' % (2147483649 + i, i + 1)
                             for i in range(len(SlideLayout.ALL)))
        return (_XML + '<p:sldMaster %s><p:cSld><p:bg><p:bgPr><a:solidFill><a:srgbClr val="F4F7FB"/></a:solidFill>'
                '<a:effectLst/></p:bgPr></p:bg>%s</p:cSld><p:clrMap bg1="lt1" tx1="dk1" bg2="lt2" tx2="dk2" '
                'accent1="accent1" accent2="accent2" accent3="accent3" accent4="accent4" accent5="accent5" '
                'accent6="accent6" hlink="hlink" folHlink="folHlink"/><p:sldLayoutIdLst>%s</p:sldLayoutIdLst>'
                '</p:sldMaster>' % (_NS, shapes.tree(), layout_ids))


def _theme():
    colors = [("dk1", "000000"), ("lt1", "FFFFFF"), ("dk2", "1F497D"), ("lt2", "EEECE1"), ("accent1", "4F81BD"),
              ("accent2", "C0504D"), ("accent3", "9BBB59"), ("accent4", "8064A2"), ("accent5", "4BACC6"),
              ("accent6", "F79646"), ("hlink", "0000FF"), ("folHlink", "800080")]
    scheme = "".join('<a:%s><a:srgbClr val="%s"/></a:%s>' % (n, v, n) for n, v in colors)
    font = '<a:latin typeface="NanumGothic"/><a:ea typeface="NanumGothic"/><a:cs typeface=""/>'
    fill = '<a:solidFill><a:schemeClr val="phClr"/></a:solidFill>'
    line = '<a:ln w="9525"><a:solidFill><a:schemeClr val="phClr"/></a:solidFill></a:ln>'
    return (_XML + '<a:theme xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" name="Report">'
            '<a:themeElements><a:clrScheme name="Report">%s</a:clrScheme><a:fontScheme name="Report">'
            '<a:majorFont>%s</a:majorFont><a:minorFont>%s</a:minorFont></a:fontScheme>'
            '<a:fmtScheme name="Report"><a:fillStyleLst>%s</a:fillStyleLst><a:lnStyleLst>%s</a:lnStyleLst>'
            '<a:effectStyleLst>%s</a:effectStyleLst><a:bgFillStyleLst>%s</a:bgFillStyleLst></a:fmtScheme>'
            '</a:themeElements></a:theme>'
            % (scheme, font, font, fill * 3, line * 3, "<a:effectStyle><a:effectLst/></a:effectStyle>" * 3, fill * 3))


_THEME = _theme()


class PPTXGenerator:
    raise_on_init = None

    def __init__(self, *args, **kwargs):
        if PPTXGenerator.raise_on_init is not None:
            raise PPTXGenerator.raise_on_init
        self.args = args
        self.kwargs = kwargs
        self.aspect_ratio = kwargs.get("aspect_ratio", args[0] if args else AspectRatio.RATIO_16_9)
        self.calls = []
        self.fail_on = {}
        self.slides = []  # the records of the add_ calls, in deck order

    def _record(self, name, args, kwargs):
        self.calls.append((name, args, kwargs))
        if name in self.fail_on:
            raise self.fail_on[name]

    def add_title_slide(self, title, subtitle=""):
        self._record("add_title_slide", (title,), {"subtitle": subtitle} if subtitle else {})
        self.slides.append(SlideContent(title=title, subtitle=subtitle))

    def add_content_slide(self, slide, auto_select_layout=True):
        self._record("add_content_slide", (slide,), {} if auto_select_layout is True
                     else {"auto_select_layout": auto_select_layout})
        record = SlideContent(**{k: getattr(slide, k) for k in vars(SlideContent()) if hasattr(slide, k)})
        if auto_select_layout and not getattr(slide, "image_path", None) and not getattr(slide, "table_data", None):
            lines = _text(record.content).count("\n") + 1
            record.layout = SlideLayout.TWO_COLUMN if lines >= 12 else SlideLayout.BASIC
        self.slides.append(record)

    def add_image_slide(self, title="", image_path=None, content=""):
        self._record("add_image_slide", (), {"title": title, "image_path": image_path})
        self.slides.append(SlideContent(title=title, image_path=image_path, content=content,
                                        layout=SlideLayout.LARGE_IMAGE))

    def add_table_slide(self, title="", headers=None, data=None):
        self._record("add_table_slide", (), {"title": title, "headers": headers, "data": data})
        self.slides.append(SlideContent(title=title, table_headers=headers, table_data=data,
                                        layout=SlideLayout.LARGE_TABLE))

    def generate_with_template(self, slides, output_path):
        self._record("generate_with_template", (slides, output_path), {})
        _DeckWriter(self.aspect_ratio).write(list(slides), str(output_path))
        return output_path

    def save(self, output_path):
        self._record("save", (output_path,), {})
        _DeckWriter(self.aspect_ratio).write(self.slides, str(output_path))
