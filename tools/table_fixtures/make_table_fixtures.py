#!/usr/bin/python3
"""Writes the legacy office fixtures of the table tests: a BIFF8 workbook
(book.xls) and a PowerPoint 97 deck (deck.ppt), made once with LibreOffice from
flat OpenDocument sources and committed. Run: tools/table_fixtures/make_table_fixtures.py OUT_DIR
"""
import os
import shutil
import subprocess
import sys
import tempfile

OFFICE = "urn:oasis:names:tc:opendocument:xmlns:office:1.0"
NS = (f'xmlns:office="{OFFICE}" '
      'xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0" '
      'xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" '
      'xmlns:draw="urn:oasis:names:tc:opendocument:xmlns:drawing:1.0" '
      'xmlns:presentation="urn:oasis:names:tc:opendocument:xmlns:presentation:1.0" '
      'xmlns:svg="urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0" '
      'xmlns:style="urn:oasis:names:tc:opendocument:xmlns:style:1.0" '
      'xmlns:number="urn:oasis:names:tc:opendocument:xmlns:datastyle:1.0" '
      'xmlns:fo="urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0"')


def cell(value):
    if value is None:
        return "<table:table-cell/>"
    if isinstance(value, tuple):  # a date
        return (f'<table:table-cell table:style-name="date" office:value-type="date" '
                f'office:date-value="{value[0]}"><text:p>{value[0]}</text:p></table:table-cell>')
    if isinstance(value, (int, float)):
        return (f'<table:table-cell office:value-type="float" office:value="{value}">'
                f"<text:p>{value}</text:p></table:table-cell>")
    return f'<table:table-cell office:value-type="string"><text:p>{value}</text:p></table:table-cell>'


def sheet(name, rows):
    body = "".join("<table:table-row>" + "".join(cell(v) for v in r) + "</table:table-row>" for r in rows)
    return f'<table:table table:name="{name}">{body}</table:table>'


def workbook():
    sheets = [
        sheet("매출", [["지역", "수량", "단가", "일자"],
                       ["서울", 12, 0.0578, ("2024-01-15",)],
                       ["부산", 7, 1.5, ("2024-02-01",)]]),
        sheet("Notes", [["항목", None, "값"], ["메모", None, "확인"]]),
    ]
    styles = ('<office:automatic-styles>'
              '<number:date-style style:name="d1"><number:year number:style="long"/><number:text>-</number:text>'
              '<number:month number:style="long"/><number:text>-</number:text><number:day number:style="long"/>'
              '</number:date-style>'
              '<style:style style:name="date" style:family="table-cell" style:data-style-name="d1"/>'
              '</office:automatic-styles>')
    return (f'<?xml version="1.0" encoding="UTF-8"?><office:document {NS} office:version="1.2" '
            f'office:mimetype="application/vnd.oasis.opendocument.spreadsheet">{styles}'
            f'<office:body><office:spreadsheet>{"".join(sheets)}</office:spreadsheet></office:body></office:document>')


def deck():
    def slide(n, title, body):
        # Title and outline placeholders: their text is the slide text old decks list per slide.
        frame = ('<draw:frame presentation:class="{c}" svg:width="20cm" svg:height="3cm" svg:x="2cm" svg:y="{y}cm">'
                 '<draw:text-box><text:p>{t}</text:p></draw:text-box></draw:frame>')
        return (f'<draw:page draw:name="p{n}" presentation:presentation-page-layout-name="AL1T1">' +
                frame.format(c="title", y=2, t=title) + frame.format(c="outline", y=8, t=body) + "</draw:page>")
    pages = slide(1, "첫 장 제목", "분기 매출 요약") + slide(2, "Second slide", "Closing words")
    return (f'<?xml version="1.0" encoding="UTF-8"?><office:document {NS} office:version="1.2" '
            f'office:mimetype="application/vnd.oasis.opendocument.presentation">'
            f"<office:body><office:presentation>{pages}</office:presentation></office:body></office:document>")


def convert(src, fmt, out_dir, profile):
    subprocess.run(["soffice", f"-env:UserInstallation=file://{profile}", "--headless", "--convert-to", fmt,
                    "--outdir", out_dir, src], check=True, timeout=180, stdout=subprocess.DEVNULL)


def main():
    out_dir = os.path.abspath(sys.argv[1])
    with tempfile.TemporaryDirectory() as tmp:
        with open(os.path.join(tmp, "book.fods"), "w", encoding="utf-8") as f:
            f.write(workbook())
        with open(os.path.join(tmp, "deck.fodp"), "w", encoding="utf-8") as f:
            f.write(deck())
        profile = os.path.join(tmp, "profile")
        convert(os.path.join(tmp, "book.fods"), "xls:MS Excel 97", tmp, profile)
        convert(os.path.join(tmp, "deck.fodp"), "ppt:MS PowerPoint 97", tmp, profile)
        os.makedirs(out_dir, exist_ok=True)
        for name in ("book.xls", "deck.ppt"):
            shutil.copyfile(os.path.join(tmp, name), os.path.join(out_dir, name))


if __name__ == "__main__":
    main()
