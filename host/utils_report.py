"""Stand-ins for the platform's report writers and search helpers in `utils`.

`create_matplotlib` gives a real pyplot figure with a Korean font; its
switch `MATPLOTLIB_ITEMS` makes it return two items instead of three, and
HOST_CHART_HOLD (a folder, see stand_in_hold) holds the figure's `savefig`
to a path half written, as a renderer streaming its image leaves the file.

The writers record every operation called on them in `calls` as (name, args,
kwargs). Switches: `raise_on_init` on a class makes its construction raise
that exception; `fail_on[name]` on a class or an object makes the operation
`name` raise it; the environment variable HOST_WRITER_IMAGE_PAUSE (seconds,
unset by default) makes every `add_image` wait that long first, so a test can
catch a command in the middle of its document build; HOST_WRITER_SAVE_HOLD
(a folder, see stand_in_hold) holds every PDF `save` at its start. `save`
writes a small real file of the format from the text of the recorded calls:
PDF through reportlab with NanumGothic, DOCX through python-docx
(utils_docx), HWPX as a real OWPML package (utils_hwpx).
"""
import os
import time
from xml.sax.saxutils import escape

from stand_in_hold import hold

_NANUM = "/usr/share/fonts/truetype/nanum/NanumGothic.ttf"


__all__ = ["HWPDocument", "PDFDocument", "DOCXDocument", "PPTXDocument", "create_matplotlib",
           "search_google", "search_naver", "search_daum", "summarize_content"]


def _image_pause():
    seconds = float(os.environ.get("HOST_WRITER_IMAGE_PAUSE") or 0)
    if seconds > 0:
        time.sleep(seconds)


class _RecordingWriter:
    raise_on_init = None
    fail_on = {}
    operations = ("set_header", "set_footer", "add_heading", "add_tooltip", "add_spacing", "add_paragraph",
                  "add_image", "add_table", "add_page_break", "save")

    def __init__(self, *args, **kwargs):
        if type(self).raise_on_init is not None:
            raise type(self).raise_on_init
        self.args = args
        self.kwargs = kwargs
        self.calls = []
        self.fail_on = dict(type(self).fail_on)

    def __getattr__(self, name):
        if name not in type(self).operations:
            raise AttributeError(name)

        def operation(*args, **kwargs):
            if name == "add_image":
                _image_pause()
            self.calls.append((name, args, kwargs))
            if name in self.fail_on:
                raise self.fail_on[name]
            if name == "save":
                self._write(args[0] if args else kwargs["output_path"])
        return operation

    def _blocks(self):
        """The recorded content as ("text", line) and ("break", None) items."""
        out = []
        for name, args, kwargs in self.calls:
            if name in ("add_heading", "add_paragraph", "add_tooltip", "set_header", "set_footer") and args:
                out.append(("text", str(args[0])))
            elif name == "add_table":
                for row in [kwargs.get("header") or []] + list(kwargs.get("data") or []):
                    out.append(("text", " | ".join(str(c) for c in row)))
            elif name == "add_page_break":
                out.append(("break", None))
        return out

    def _write(self, path):
        raise NotImplementedError


class HWPDocument(_RecordingWriter):
    """HWP writer stand-in: a real HWPX package (utils_hwpx) from the recorded
    calls when `save` runs; an image that is not a readable PNG by then fails
    the save."""
    operations = ("add_heading", "add_paragraph", "add_tooltip", "add_image", "add_table", "add_page_break", "save")

    def _write(self, path):
        from utils_hwpx import write_hwpx
        write_hwpx(path, self.calls)


class PDFDocument(_RecordingWriter):
    """PDF writer stand-in: an A4 document laid out with reportlab's platypus
    in NanumGothic, from the recorded calls, when `save` runs.

    The running header and footer go on every page; headings by level; the
    tooltip as a shaded note; spacing in points; paragraphs with `font_size`
    and `align`; PNG images scaled to the text width (`add_image` refuses a
    missing or unreadable image at once); tables whose cells wrap and whose
    rows split across pages (ragged rows padded, an empty header left out;
    `options`, `style` and `header_style` are accepted); page breaks. Korean
    text breaks between any two syllables where a line is full.
    """

    def add_image(self, image_path, *args, **kwargs):
        _image_pause()
        self.calls.append(("add_image", (image_path,) + args, kwargs))
        if "add_image" in self.fail_on:
            raise self.fail_on["add_image"]
        from reportlab.lib.utils import ImageReader
        # An unreadable image fails here, where its caller can still skip it.
        ImageReader(image_path).getSize()

    def _write(self, path, include_toc=False):
        from reportlab.lib import colors
        from reportlab.lib.enums import TA_CENTER, TA_LEFT, TA_RIGHT
        from reportlab.lib.pagesizes import A4
        from reportlab.lib.styles import ParagraphStyle
        from reportlab.lib.units import mm
        from reportlab.platypus import (Image, PageBreak, Paragraph, SimpleDocTemplate, Spacer, Table,
                                        TableStyle)
        regular, bold = _register_fonts()
        margin = 20 * mm
        width = A4[0] - 2 * margin
        aligns = {"left": TA_LEFT, "center": TA_CENTER, "right": TA_RIGHT}

        def style(size, font=regular, align="left", leading=None, **extra):
            return ParagraphStyle("s%d" % size, fontName=font, fontSize=size, leading=leading or size * 1.4,
                                  alignment=aligns.get(align, TA_LEFT), wordWrap="CJK", **extra)

        def para(text, st):
            return Paragraph(escape(str(text)).replace("\n", "<br/>"), st)

        headings = {1: style(20, bold, spaceAfter=8), 2: style(16, bold, spaceBefore=6, spaceAfter=6),
                    3: style(13, bold, spaceBefore=4, spaceAfter=4)}
        running = {"header": ("", "left"), "footer": ("", "right")}
        story = []
        if include_toc:
            story.append(para("목차", headings[1]))
            for name, args, kwargs in self.calls:
                if name == "add_heading" and args:
                    story.append(para(args[0], style(10)))
            story.append(PageBreak())
        for name, args, kwargs in self.calls:
            text = args[0] if args else kwargs.get("text", "")
            if name in ("set_header", "set_footer"):
                running[name[4:]] = (str(text), kwargs.get("align", "left"))
            elif name == "add_heading":
                story.append(para(text, headings.get(kwargs.get("level", 1), headings[3])))
            elif name == "add_tooltip":
                note = Table([[para(text, style(9, textColor=colors.HexColor("#444444")))]], colWidths=[width])
                note.setStyle(TableStyle([("BACKGROUND", (0, 0), (-1, -1), colors.HexColor("#EEF2F7")),
                                          ("BOX", (0, 0), (-1, -1), 0.5, colors.HexColor("#B8C4D6")),
                                          ("LEFTPADDING", (0, 0), (-1, -1), 6)]))
                story.append(note)
            elif name == "add_spacing":
                story.append(Spacer(1, float(args[0] if args else kwargs.get("height", 10))))
            elif name == "add_paragraph":
                if str(text).strip():
                    size = kwargs.get("font_size") or 11
                    story.append(para(text, style(size, align=kwargs.get("align") or "left", spaceAfter=4)))
                else:
                    story.append(Spacer(1, 6))
            elif name == "add_image":
                story.append(_scaled_image(Image, str(text), width, A4[1] - 2 * margin - 40))
            elif name == "add_table":
                table = _table(kwargs, width, style(9), style(9, bold), Table, TableStyle, colors, para)
                if table is not None:
                    story.append(table)
            elif name == "add_page_break":
                story.append(PageBreak())

        def decorate(canvas, doc):
            canvas.saveState()
            canvas.setFont(regular, 8)
            for key, y in (("header", A4[1] - margin / 2), ("footer", margin / 2)):
                label, align = running[key]
                if not label:
                    continue
                if align == "right":
                    canvas.drawRightString(A4[0] - margin, y, label)
                elif align == "center":
                    canvas.drawCentredString(A4[0] / 2, y, label)
                else:
                    canvas.drawString(margin, y, label)
            canvas.restoreState()

        document = SimpleDocTemplate(path, pagesize=A4, leftMargin=margin, rightMargin=margin, topMargin=margin,
                                     bottomMargin=margin)
        document.build(story or [Spacer(1, 1)], onFirstPage=decorate, onLaterPages=decorate)

    def __getattr__(self, name):
        if name == "save":
            def save(output_path, include_toc=False):
                self.calls.append(("save", (output_path,), {"include_toc": include_toc}))
                if "save" in self.fail_on:
                    raise self.fail_on["save"]
                hold("HOST_WRITER_SAVE_HOLD")
                self._write(output_path, include_toc=include_toc)
            return save
        return super().__getattr__(name)


def _register_fonts():
    from reportlab.pdfbase import pdfmetrics
    from reportlab.pdfbase.ttfonts import TTFont
    names = pdfmetrics.getRegisteredFontNames()
    if "NanumGothic" not in names:
        pdfmetrics.registerFont(TTFont("NanumGothic", _NANUM))
    if "NanumGothicBold" not in names:
        bold = _NANUM.replace("NanumGothic.ttf", "NanumGothicBold.ttf")
        pdfmetrics.registerFont(TTFont("NanumGothicBold", bold if os.path.exists(bold) else _NANUM))
    return "NanumGothic", "NanumGothicBold"


def _scaled_image(image_class, path, max_width, max_height):
    """The image at the text width, smaller only where the page is too short for it."""
    from reportlab.lib.utils import ImageReader
    w, h = ImageReader(path).getSize()
    scale = max_width / w
    if h * scale > max_height:
        scale = max_height / h
    return image_class(path, width=w * scale, height=h * scale)


def _table(kwargs, width, cell_style, header_style, table_class, style_class, colors, para):
    header = [str(c) for c in (kwargs.get("header") or [])]
    rows = [[str(c) for c in row] for row in (kwargs.get("data") or [])]
    show_header = any(cell.strip() for cell in header)
    body = ([header] if show_header else []) + rows
    columns = max((len(r) for r in body), default=0)
    if columns == 0:
        return None
    grid = [[para(cell, header_style if show_header and i == 0 else cell_style) for cell in row] +
            [""] * (columns - len(row)) for i, row in enumerate(body)]
    table = table_class(grid, colWidths=[width / columns] * columns, repeatRows=1 if show_header else 0,
                        splitByRow=1)
    borderless = isinstance(kwargs.get("options"), dict) and "style" in kwargs["options"]
    commands = [("VALIGN", (0, 0), (-1, -1), "TOP")]
    if not borderless:
        commands.append(("GRID", (0, 0), (-1, -1), 0.5, colors.grey))
        if show_header:
            commands.append(("BACKGROUND", (0, 0), (-1, 0), colors.HexColor("#DDE4EE")))
    table.setStyle(style_class(commands))
    return table


class DOCXDocument(_RecordingWriter):
    """DOCX writer stand-in: a document laid out with python-docx (utils_docx)
    from the recorded calls when `save` runs. `add_image` refuses a missing
    or unreadable image at once."""
    operations = ("add_heading", "add_paragraph", "add_image", "add_table", "add_page_break", "save")

    def add_image(self, image_path, *args, **kwargs):
        _image_pause()
        self.calls.append(("add_image", (image_path,) + args, kwargs))
        if "add_image" in self.fail_on:
            raise self.fail_on["add_image"]
        from docx.image.image import Image
        Image.from_file(image_path)

    def _write(self, path):
        from utils_docx import write_docx
        write_docx(path, self.calls)


class PPTXDocument(_RecordingWriter):
    """Slide writer stand-in."""


# Switch of create_matplotlib: 2 makes it return (fig, ax) only, as an older
# host did.
MATPLOTLIB_ITEMS = 3


def _hold_half_written(fig):
    draw = fig.savefig

    def savefig(fname, *args, **kwargs):
        if not isinstance(fname, (str, os.PathLike)):
            return draw(fname, *args, **kwargs)
        import io
        image = io.BytesIO()
        kwargs.setdefault("format", os.path.splitext(os.fspath(fname))[1][1:] or None)
        draw(image, *args, **kwargs)
        data = image.getvalue()
        with open(fname, "wb") as f:
            f.write(data[:len(data) // 2])
            f.flush()
            hold("HOST_CHART_HOLD")
            f.write(data[len(data) // 2:])
    fig.savefig = savefig


def create_matplotlib(figsize=None):
    """A pyplot figure, its one plot area and a Korean font (NanumGothic)."""
    import matplotlib.pyplot as plt
    from matplotlib.font_manager import FontProperties
    fig, ax = plt.subplots(figsize=figsize)
    if os.environ.get("HOST_CHART_HOLD"):
        _hold_half_written(fig)
    font_prop = FontProperties(fname=_NANUM)
    if MATPLOTLIB_ITEMS == 2:
        return fig, ax
    return fig, ax, font_prop


def search_google(*args, **kwargs):
    return []


def search_naver(*args, **kwargs):
    return []


def search_daum(*args, **kwargs):
    return []


# summarize_content: the exception instance to raise (None: summarise).
# Read at each call, since the report module binds the function once.
summarize_raises = None
# How many characters of each section's text the summary keeps.
SUMMARY_KEEP = 40


def summarize_content(content, *args, **kwargs):
    """A deterministic summary: each "=== key ===" line, then the first
    SUMMARY_KEEP characters of the text under it."""
    if summarize_raises is not None:
        raise summarize_raises
    out = []
    body = []

    def flush():
        if body:
            out.append("\n".join(body).strip()[:SUMMARY_KEEP])
            body.clear()
    for line in content.split("\n"):
        if line.startswith("=== ") and line.endswith(" ==="):
            flush()
            out.append(line)
        else:
            body.append(line)
    flush()
    return "\n".join(out)
