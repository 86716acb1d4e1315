"""Fixtures of the table tests: the processor, log lines, and workbooks written
as real XLSX packages (content types, relationships, shared strings, styles)."""
import os

import pytest

from shared_fixtures import host_readers, log_lines, make_zip, processor  # noqa: F401

FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures")
MAIN = "http://schemas.openxmlformats.org/spreadsheetml/2006/main"
REL = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"


@pytest.fixture
def fixture_path():
    return lambda name: os.path.join(FIXTURES, name)


def _cell(ref, value, strings):
    if value is None:
        return ""
    if isinstance(value, bool):
        return f'<c r="{ref}" t="b"><v>{int(value)}</v></c>'
    if isinstance(value, tuple):  # ("date", serial): a number under the date style
        return f'<c r="{ref}" s="1"><v>{value[1]}</v></c>'
    if isinstance(value, (int, float)):
        return f'<c r="{ref}"><v>{value}</v></c>'
    if isinstance(value, str) and value.startswith("raw:"):
        return f'<c r="{ref}"><v>{value[4:]}</v></c>'
    strings.append(value)
    return f'<c r="{ref}" t="s"><v>{len(strings) - 1}</v></c>'


def _column(i):
    name = ""
    i += 1
    while i:
        i, r = divmod(i - 1, 26)
        name = chr(65 + r) + name
    return name


def sheet_xml(rows, strings, row_attrs=None):
    """rows: list of lists (None = no cell); row_attrs: {1-based row: 'hidden="1"'}."""
    row_attrs = row_attrs or {}
    out = []
    for r, row in enumerate(rows, start=1):
        cells = "".join(_cell(f"{_column(c)}{r}", v, strings) for c, v in enumerate(row))
        out.append(f'<row r="{r}" {row_attrs.get(r, "")}>{cells}</row>')
    for r, attrs in row_attrs.items():
        if r > len(rows):
            out.append(f'<row r="{r}" {attrs}/>')
    return f'<worksheet xmlns="{MAIN}"><sheetData>{"".join(out)}</sheetData></worksheet>'


@pytest.fixture
def make_xlsx(make_zip):
    """Writes a workbook of sheets [(name, rows, {"state": ..., "row_attrs": ...})]."""
    def write(name, sheets, book_dir="xl", strings_name="sharedStrings.xml"):
        strings = []
        parts = {}
        base = f"{book_dir}/" if book_dir else ""
        entries, rels = [], []
        for i, sheet in enumerate(sheets, start=1):
            sheet_name, rows = sheet[0], sheet[1]
            opts = sheet[2] if len(sheet) > 2 else {}
            state = f' state="{opts["state"]}"' if "state" in opts else ""
            entries.append(f'<sheet name="{sheet_name}" sheetId="{i}"{state} r:id="rId{i}"/>')
            rels.append(f'<Relationship Id="rId{i}" Type="{REL}/worksheet" Target="worksheets/sheet{i}.xml"/>')
            parts[f"{base}worksheets/sheet{i}.xml"] = sheet_xml(rows, strings, opts.get("row_attrs"))
        n = len(sheets)
        rels.append(f'<Relationship Id="rId{n + 1}" Type="{REL}/sharedStrings" Target="{strings_name}"/>')
        rels.append(f'<Relationship Id="rId{n + 2}" Type="{REL}/styles" Target="styles.xml"/>')
        sst = "".join(f"<si><t>{s}</t></si>" for s in strings)
        parts[f"{base}{strings_name}"] = f'<sst xmlns="{MAIN}">{sst}</sst>'
        parts[f"{base}styles.xml"] = (f'<styleSheet xmlns="{MAIN}"><numFmts><numFmt numFmtId="164" '
                                           'formatCode="yyyy&quot;년&quot; m&quot;월&quot; d&quot;일&quot;"/></numFmts>'
                                           '<cellXfs><xf numFmtId="0"/><xf numFmtId="164"/></cellXfs></styleSheet>')
        parts[f"{base}workbook.xml"] = (f'<workbook xmlns="{MAIN}" xmlns:r="{REL}"><sheets>{"".join(entries)}'
                                             "</sheets></workbook>")
        parts[f"{base}_rels/workbook.xml.rels"] = (
            '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
            + "".join(rels) + "</Relationships>")
        parts["_rels/.rels"] = (
            '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
            f'<Relationship Id="rId1" Type="{REL}/officeDocument" Target="{base}workbook.xml"/></Relationships>')
        return make_zip(name, parts)
    return write
