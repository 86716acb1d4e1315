"""DOCX writer of the DOCXDocument stand-in, over python-docx.

`write_docx(path, calls)` lays the recorded writer calls out: headings at
levels 0 to 2, plain paragraphs and paragraphs in a named style ("Caption"
is defined when the template lacks it), pictures no wider than the text,
tables (ragged rows padded, an empty header row left out) and page breaks.
The file is written beside the target and moved into place only when whole.
"""
import os
import tempfile

from utils_hwpx import _default_mode


def _style(document, name):
    from docx.enum.style import WD_STYLE_TYPE
    from docx.shared import Pt
    try:
        return document.styles[name]
    except KeyError:
        style = document.styles.add_style(name, WD_STYLE_TYPE.PARAGRAPH)
        style.base_style = document.styles["Normal"]
        style.font.size = Pt(9)
        style.font.italic = name == "Caption"
        return style


def _picture(document, path):
    section = document.sections[-1]
    width = section.page_width - section.left_margin - section.right_margin
    shape = document.add_picture(path)
    if shape.width > width:
        shape.height = int(shape.height * width / shape.width)
        shape.width = width


def _table(document, header, data):
    header = [str(c) for c in (header or [])]
    rows = [[str(c) for c in row] for row in (data or [])]
    body = ([header] if any(cell.strip() for cell in header) else []) + rows
    columns = max((len(r) for r in body), default=0)
    if columns == 0:
        return
    table = document.add_table(rows=len(body), cols=columns)
    try:
        table.style = document.styles["Table Grid"]
    except KeyError:
        pass
    for i, row in enumerate(body):
        for j, cell in enumerate(row):
            table.cell(i, j).text = cell


def write_docx(path, calls):
    import docx
    document = docx.Document()
    for name, args, kwargs in calls:
        text = str(args[0]) if args else str(kwargs.get("text", ""))
        if name == "add_heading":
            document.add_heading(text, level=kwargs.get("level", 1))
        elif name == "add_paragraph":
            style = kwargs.get("style")
            document.add_paragraph(text, style=_style(document, style) if style else None)
        elif name == "add_image":
            _picture(document, args[0] if args else kwargs["image_path"])
        elif name == "add_table":
            _table(document, kwargs.get("header"), kwargs.get("data"))
        elif name == "add_page_break":
            document.add_page_break()
    folder = os.path.dirname(os.path.abspath(path))
    fd, temp = tempfile.mkstemp(prefix=".docx-", dir=folder)
    os.close(fd)
    try:
        _default_mode(temp)
        document.save(temp)
        os.replace(temp, path)
    except BaseException:
        os.unlink(temp)
        raise
