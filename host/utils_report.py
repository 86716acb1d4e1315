"""Stand-ins for the platform's report writers and search helpers in `utils`.

The writers record every operation called on them in `calls` as (name, args,
kwargs). Switches: `raise_on_init` on a class makes its construction raise
that exception; `fail_on[name]` on a class or an object makes the operation
`name` raise it. `save` writes a small real file of the format from the text
of the recorded calls: PDF through reportlab with NanumGothic, DOCX through
python-docx, HWPX as a minimal package holding the members saving checks.
"""
import os
import zipfile
from xml.sax.saxutils import escape

_NANUM = "/usr/share/fonts/truetype/nanum/NanumGothic.ttf"


__all__ = ["HWPDocument", "PDFDocument", "DOCXDocument", "PPTXDocument", "create_matplotlib",
           "search_google", "search_naver", "search_daum", "summarize_content"]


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
    """HWP writer stand-in."""
    operations = ("add_heading", "add_paragraph", "add_tooltip", "add_image", "add_table", "add_page_break", "save")

    def _write(self, path):
        paras = "".join("<hp:p><hp:run><hp:t>%s</hp:t></hp:run></hp:p>" % escape(text)
                        for kind, text in self._blocks() if kind == "text")
        ns = 'xmlns:hp="http://www.hancom.co.kr/hwpml/2011/paragraph"'
        with zipfile.ZipFile(path, "w") as z:
            z.writestr("mimetype", "application/hwp+zip", compress_type=zipfile.ZIP_STORED)
            z.writestr("META-INF/container.xml", '<?xml version="1.0" encoding="UTF-8"?><container><rootfiles>'
                       '<rootfile full-path="Contents/content.hpf"/></rootfiles></container>')
            z.writestr("Contents/content.hpf", '<?xml version="1.0" encoding="UTF-8"?><package><manifest>'
                       '<item href="Contents/section0.xml"/></manifest></package>')
            z.writestr("Contents/header.xml", '<?xml version="1.0" encoding="UTF-8"?><head/>')
            z.writestr("Contents/section0.xml", '<?xml version="1.0" encoding="UTF-8"?><hs:sec '
                       'xmlns:hs="http://www.hancom.co.kr/hwpml/2011/section" %s>%s</hs:sec>' % (ns, paras))


class PDFDocument(_RecordingWriter):
    """PDF writer stand-in."""

    def _write(self, path):
        from reportlab.pdfbase import pdfmetrics
        from reportlab.pdfbase.ttfonts import TTFont
        from reportlab.pdfgen import canvas
        if "NanumGothic" not in pdfmetrics.getRegisteredFontNames():
            pdfmetrics.registerFont(TTFont("NanumGothic", _NANUM))
        c = canvas.Canvas(path)
        y = 800
        for kind, text in self._blocks():
            if kind == "break" or y < 60:
                c.showPage()
                y = 800
                if kind == "break":
                    continue
            c.setFont("NanumGothic", 11)
            c.drawString(50, y, text)
            y -= 18
        c.showPage()
        c.save()


class DOCXDocument(_RecordingWriter):
    """DOCX writer stand-in."""
    operations = ("add_heading", "add_paragraph", "add_image", "add_table", "add_page_break", "save")

    def _write(self, path):
        import docx
        document = docx.Document()
        for name, args, kwargs in self.calls:
            if name == "add_heading":
                document.add_heading(str(args[0]), level=kwargs.get("level", 1))
            elif name == "add_paragraph":
                document.add_paragraph(str(args[0]) if args else "")
            elif name == "add_table":
                rows = [kwargs.get("header") or []] + list(kwargs.get("data") or [])
                width = max((len(r) for r in rows), default=0)
                if width:
                    table = document.add_table(rows=len(rows), cols=width)
                    for i, row in enumerate(rows):
                        for j, cell in enumerate(row):
                            table.cell(i, j).text = str(cell)
            elif name == "add_image" and args and os.path.exists(args[0]):
                document.add_picture(args[0])
            elif name == "add_page_break":
                document.add_page_break()
        document.save(path)


class PPTXDocument(_RecordingWriter):
    """Slide writer stand-in."""


def create_matplotlib(figsize=None):
    import matplotlib.pyplot as plt
    return plt.figure(figsize=figsize)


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
