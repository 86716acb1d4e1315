"""DOCX writer of the DOCXDocument stand-in, over python-docx.

`write_docx(path, calls)` lays the recorded writer calls out: headings at
levels 0 to 2, plain paragraphs and paragraphs in a named style ("Caption"
is defined when the template lacks it), pictures no wider than the text,
tables (ragged rows padded, an empty header row left out) and page breaks.
The file is written in place: its caller names a temporary of its own and
gives it the final name once it is whole; a failed write leaves nothing.
"""
import contextlib
import os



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
    # Written in place: the caller gives a name of its own and takes it to the
    # final one once the file is whole. A failed write leaves nothing.
    try:
        document.save(path)
    except BaseException:
        with contextlib.suppress(FileNotFoundError):
            os.unlink(path)
        raise
