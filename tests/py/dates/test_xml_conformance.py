"""Package parts that a conforming XML parser refuses give no date, from both
the core-properties reader and the HWPX package-document reader; their
well-formed twins (UTF-16 ones included) still give theirs. Namespace
declarations are judged as Python's XML parser judges them: a namespace name
that is no valid URI is still well-formed."""
import xml.etree.ElementTree as ET

import pytest

import plugins.rag.docmill as docmill

DECL = '<?xml version="1.0" encoding="UTF-8"?>'
CORE = (f'{DECL}<cp:coreProperties xmlns:cp="http://schemas.openxmlformats.org/package/2006/metadata/core-properties"'
        ' xmlns:dcterms="http://purl.org/dc/terms/"><!--inner--><dcterms:modified>2024-03-05T08:15:30Z'
        '</dcterms:modified></cp:coreProperties>')
HPF = (f'{DECL}<opf:package xmlns:opf="http://www.idpf.org/2007/opf/"><opf:metadata><!--inner-->'
       '<opf:meta name="modified-date" content="2023-12-01"/></opf:metadata></opf:package>')

READERS = [
    pytest.param(docmill._parse_office_core_properties, CORE, "<cp:coreProperties", "2024-03-05T08:15:30",
                 id="office"),
    pytest.param(docmill._parse_hwpx_content_hpf, HPF, "<opf:package", "2023-12-01T00:00:00", id="hwpx"),
]


def utf16(text, codec):
    return text.replace('encoding="UTF-8"', 'encoding="UTF-16"').encode(codec)


def with_root_attribute(value):
    return lambda text, root: text.replace(root, f'{root} x="{value}"', 1).encode()


# Each case turns the valid document (text, root element's opening) into bytes.
MALFORMED = [
    pytest.param(lambda t, r: t.replace(DECL, DECL + '<?a"?>').encode(), id="pi without space after target"),
    pytest.param(lambda t, r: t.replace(DECL, "<?xml?>").encode(), id="xml declaration without version"),
    pytest.param(with_root_attribute("a<b"), id="less-than in attribute value"),
    pytest.param(lambda t, r: t.replace("<!--inner-->", "<:/>").encode(), id="element named colon"),
    pytest.param(lambda t, r: t.replace("<!--inner-->", "<:a/>").encode(), id="element with empty prefix"),
    pytest.param(lambda t, r: t.encode().replace(b"<!--inner-->", b"caf\xe9"), id="byte that is not UTF-8"),
    pytest.param(lambda t, r: t.encode().replace(b"<!--inner-->", b"\xed\xa0\x80"), id="encoded surrogate"),
    pytest.param(lambda t, r: utf16(t.replace(r, f'{r} x="a<b"', 1), "utf-16"), id="UTF-16 less-than in attribute"),
    pytest.param(lambda t, r: utf16(t.replace("<!--inner-->", "<:/>"), "utf-16"), id="UTF-16 element named colon"),
    pytest.param(lambda t, r: utf16(t.replace("<!--inner-->", "X"), "utf-16-le").replace(b"X\x00", b"\x00\xd8"),
                 id="UTF-16 lone surrogate"),
    pytest.param(lambda t, r: utf16(t.replace("<!--inner-->", "\x01"), "utf-16-be"), id="UTF-16 control character"),
]

WELL_FORMED = [
    pytest.param(lambda t, r: t.encode(), id="UTF-8"),
    pytest.param(lambda t, r: t.replace(DECL, '<?xml version="1.0"?><?a b?>').encode(), id="declaration and PI"),
    pytest.param(lambda t, r: b"\xef\xbb\xbf" + t.encode(), id="UTF-8 byte-order mark"),
    pytest.param(lambda t, r: utf16(t, "utf-16"), id="UTF-16 with byte-order mark"),
    pytest.param(lambda t, r: utf16(t, "utf-16-be"), id="UTF-16 big-endian declared"),
    pytest.param(lambda t, r: utf16(t, "utf-16-le"), id="UTF-16 little-endian declared"),
    pytest.param(lambda t, r: t.replace(DECL, '<?xml version="1.0" encoding="ISO-8859-1"?>').encode()
                 .replace(b"<!--inner-->", b"<!--caf\xe9-->"), id="Latin-1 declared"),
    pytest.param(with_root_attribute("a&lt;b&#x41;"), id="escaped attribute value"),
]


@pytest.mark.parametrize("make", MALFORMED)
@pytest.mark.parametrize("read, valid, root, expected", READERS)
def test_documents_a_conforming_parser_refuses_give_no_date(read, valid, root, expected, make, capfd):
    assert read(make(valid, root)) is None
    assert "parser error" not in capfd.readouterr().err  # the parser's messages stay off standard error


@pytest.mark.parametrize("make", WELL_FORMED)
@pytest.mark.parametrize("read, valid, root, expected", READERS)
def test_well_formed_documents_still_give_their_date(read, valid, root, expected, make):
    assert read(make(valid, root)) == expected


def test_a_refused_document_is_one_debug_line_with_the_parsers_message(py_child):
    no_version = CORE.replace(DECL, '<?xml encoding="UTF-8"?>').encode()
    latin = HPF.encode().replace(b"<!--inner-->", b"caf\xe9")
    proc = py_child(f"""
        import plugins.rag.docmill as docmill
        print(docmill._parse_office_core_properties({no_version!r}))
        print(docmill._parse_hwpx_content_hpf({latin!r}))
    """, env={"DEBUG": "true", "LOG_LEVEL": "DEBUG"})
    assert proc.stdout.splitlines() == [proc.stdout.splitlines()[0], "None", proc.stdout.splitlines()[2], "None"]
    office, hwpx = [line.split("] ", 1)[1] for line in proc.stdout.splitlines()[::2]]
    assert office.startswith("DEBUG: Office XML 파싱 실패: XML parse error: ") and "(line 1, column " in office, office
    assert hwpx.startswith("DEBUG: HWPX XML 파싱 실패: XML parse error: ") and "UTF-8" in hwpx, hwpx


# Attributes put on the root element, or (as "<...") an element put inside it.
DECLARATIONS = [
    'xmlns:x="a b"', 'xmlns:x="aa "', 'xmlns:x="%zz"', 'xmlns="a b"', 'xmlns:x="a&#32;b"', 'xmlns:x="\u00e9 \t"',
    'xmlns:x="a b" x:y="1"', '<x:e xmlns:x="a b"/>', '<e xmlns="%zz"/>',
    'xmlns:x="relative/path"', 'xmlns=""', 'xml:lang="ko"',
    # and what the parser refuses
    'xmlns:x=""', 'z:y="1"', '<z:e/>', 'xmlns:xml="urn:x"', 'xmlns:xmlns="urn:x"',
    'xmlns:x="http://www.w3.org/2000/xmlns/"', 'xmlns="http://www.w3.org/XML/1998/namespace"',
    'xmlns:x="a b" xmlns:y="a b" x:q="1" y:q="2"', 'xmlns:x="a b" z:y="1"',
]


def with_declaration(text, root, declaration):
    if declaration.startswith("<"):
        return text.replace("<!--inner-->", declaration).encode()
    return text.replace(root, f"{root} {declaration}", 1).encode()


def python_reads(data):
    try:
        ET.fromstring(data)
        return True
    except ET.ParseError:
        return False


@pytest.mark.parametrize("declaration", DECLARATIONS)
@pytest.mark.parametrize("read, valid, root, expected", READERS)
def test_a_date_is_read_where_pythons_parser_reads_the_document(read, valid, root, expected, declaration):
    data = with_declaration(valid, root, declaration)
    assert read(data) == (expected if python_reads(data) else None)


def test_the_table_holds_both_verdicts():
    verdicts = {python_reads(with_declaration(CORE, "<cp:coreProperties", d)) for d in DECLARATIONS}
    assert verdicts == {True, False}
