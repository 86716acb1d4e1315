"""Document dates as Python sees them: datetime objects out of
parse_modification_date, the date text of get_original_modification_date under
several local zones, and the readers' argument handling."""
import datetime as dt
import os
import time
import zipfile

import pytest

import plugins.rag.docmill as docmill

UTC = dt.timezone.utc
MTIME = 1710462605  # 2024-03-15 00:30:05 UTC


@pytest.fixture(params=["Asia/Seoul", "UTC", "America/Los_Angeles"])
def zone(request, monkeypatch):
    monkeypatch.setenv("TZ", request.param)
    time.tzset()
    yield request.param
    monkeypatch.undo()
    time.tzset()


def pdf_bytes(info):
    objects = ["<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
               "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 10 10] >>"]
    if info:
        objects.append("<< " + " ".join(f"/{k} {v}" for k, v in info.items()) + " >>")
    out, offsets = b"%PDF-1.4\n", []
    for i, body in enumerate(objects, 1):
        offsets.append(len(out))
        out += f"{i} 0 obj\n{body}\nendobj\n".encode()
    xref = len(out)
    out += f"xref\n0 {len(objects) + 1}\n0000000000 65535 f \n".encode()
    out += b"".join(b"%010d 00000 n \n" % off for off in offsets)
    info_ref = " /Info 4 0 R" if info else ""
    out += f"trailer\n<< /Size {len(objects) + 1} /Root 1 0 R{info_ref} >>\nstartxref\n{xref}\n%%EOF\n".encode()
    return out


def core_xml(modified):
    return ('<cp:coreProperties xmlns:cp="http://schemas.openxmlformats.org/package/2006/metadata/core-properties" '
            'xmlns:dcterms="http://purl.org/dc/terms/">'
            f'<dcterms:modified>{modified}</dcterms:modified></cp:coreProperties>').encode()


def with_mtime(path, data, nanos=0):
    path.write_bytes(data)
    os.utime(path, ns=(MTIME * 10**9 + nanos, MTIME * 10**9 + nanos))
    return str(path)


@pytest.mark.parametrize("text,expected", [
    ("2024-01-15T10:30:00", dt.datetime(2024, 1, 15, 10, 30)),
    ("2024-01-15T10:30:00.123456+00:00", dt.datetime(2024, 1, 15, 10, 30, 0, 123456, UTC)),
    ("2024-01-15T10:30:00Z", dt.datetime(2024, 1, 15, 10, 30, tzinfo=UTC)),
    ("2024-01-15T10:30:00+09:00", dt.datetime(2024, 1, 15, 10, 30, tzinfo=dt.timezone(dt.timedelta(hours=9)))),
    ("2024-01-15T10:30:00-05:30:15.5",
     dt.datetime(2024, 1, 15, 10, 30, tzinfo=dt.timezone(-dt.timedelta(hours=5, minutes=30, seconds=15.5)))),
    ("2024-1-5 9:3:7", dt.datetime(2024, 1, 5, 9, 3, 7)),
    ("2024-02-29", dt.datetime(2024, 2, 29)),
    ("20240115", None), ("", None), (0, None), (False, None), ([], None), ({}, None), (None, None), ((), None),
    (float("nan"), None), (float("inf"), None), (1.7e12, None), (10**30, None),
])
def test_parse_modification_date_values(text, expected):
    got = docmill.parse_modification_date(text)
    assert got == expected
    if expected is not None:
        assert type(got) is dt.datetime and got.tzinfo == expected.tzinfo
        assert got.utcoffset() == expected.utcoffset()


def test_parse_modification_date_numbers_are_local_time(zone):
    assert docmill.parse_modification_date(True) == dt.datetime.fromtimestamp(1)
    assert docmill.parse_modification_date(86400.25) == dt.datetime.fromtimestamp(86400.25)
    assert docmill.parse_modification_date(True).tzinfo is None


def test_parse_modification_date_keeps_a_datetime_object():
    aware = dt.datetime(2024, 1, 15, 10, 30, tzinfo=dt.timezone(dt.timedelta(hours=9)))
    assert docmill.parse_modification_date(aware) is aware
    assert docmill.parse_modification_date(date_str=aware) is aware


def test_parse_modification_date_warns_once_on_a_failed_branch(capfd):
    assert docmill.parse_modification_date(" 2023-02-29 ") is None
    assert docmill.parse_modification_date("15.01.2024") is None
    out = capfd.readouterr().out.splitlines()
    assert len(out) == 1
    assert out[0].endswith("INFO: WARNING: 날짜 파싱 실패:  2023-02-29 , 오류: day is out of range for month")


def test_document_dates_from_files(tmp_path, zone):
    info = {"ModDate": "(D:20240315093005+09'00')", "CreationDate": "(D:20190101000000)"}
    assert docmill.get_original_modification_date(with_mtime(tmp_path / "a.pdf", pdf_bytes(info))) == \
        "2024-03-15T09:30:05"
    assert docmill.get_original_modification_date(with_mtime(tmp_path / "b.pdf", pdf_bytes({}))) == \
        "2024-03-15T00:30:05+00:00"
    docx = tmp_path / "c.DOCX"
    with zipfile.ZipFile(docx, "w") as z:
        z.writestr("docProps/core.xml", core_xml("2024-03-05T17:15:30.25+09:00"))
    assert docmill.get_original_modification_date(file_path=str(docx)) == "2024-03-05T17:15:30.250000+09:00"
    assert docmill.get_original_modification_date(with_mtime(tmp_path / "d.hwp", b"x", 250_000_000)) == \
        "2024-03-15T00:30:05.250000+00:00"
    now = docmill.get_original_modification_date(str(tmp_path / "missing.txt"))
    parsed = dt.datetime.fromisoformat(now)
    assert parsed.tzinfo is None and abs((dt.datetime.now() - parsed).total_seconds()) < 60


def test_readers_called_directly(tmp_path):
    assert docmill._parse_pdf_date("D:20240315093005Z") == "2024-03-15T09:30:05"
    assert docmill._parse_pdf_date(date_str="D:2024") is None
    assert docmill._parse_pdf_date(20240315093005) is None
    assert docmill._extract_pdf_modification_date(str(tmp_path / "none.pdf")) is None
    assert docmill._parse_office_core_properties(core_xml("2024-03-05T08:15:30Z")) == "2024-03-05T08:15:30"
    assert docmill._parse_office_core_properties(xml_data=bytearray(core_xml("2024-03-05T08:15:30Z"))) == \
        "2024-03-05T08:15:30"
    assert docmill._parse_office_core_properties(b"<broken") is None
    assert docmill._parse_office_core_properties(12) is None
    assert docmill._extract_office_modification_date(str(tmp_path / "none.docx")) is None


@pytest.mark.parametrize("name", ["get_original_modification_date", "_extract_pdf_modification_date",
                                  "_extract_office_modification_date"])
def test_file_path_must_be_str(name):
    with pytest.raises(TypeError, match="file_path"):
        getattr(docmill, name)(b"/tmp/x.pdf")


CORE_NS = ('xmlns:cp="http://schemas.openxmlformats.org/package/2006/metadata/core-properties" '
           'xmlns:dcterms="http://purl.org/dc/terms/"')
MODIFIED = "<dcterms:modified>2024-03-05T08:15:30Z</dcterms:modified>"


@pytest.mark.parametrize("xml", [
    f"junk<cp:coreProperties {CORE_NS}>{MODIFIED}</cp:coreProperties>",
    f"<cp:coreProperties {CORE_NS}>{MODIFIED}</cp:coreProperties><second/>",
    f'<cp:coreProperties {CORE_NS} a="1" a="2">{MODIFIED}</cp:coreProperties>',
    f"<cp:coreProperties {CORE_NS}>&undefined;{MODIFIED}</cp:coreProperties>",
    f"<cp:coreProperties {CORE_NS}>a & b{MODIFIED}</cp:coreProperties>",
    f"<cp:coreProperties {CORE_NS}>\x01{MODIFIED}</cp:coreProperties>",
    f"<cp:coreProperties {CORE_NS}>&#1;{MODIFIED}</cp:coreProperties>",
    f'<cp:coreProperties xmlns:cp="" xmlns:dcterms="http://purl.org/dc/terms/">{MODIFIED}</cp:coreProperties>',
], ids=["junk prefix", "second root", "duplicate attribute", "undefined entity", "raw ampersand",
        "control character", "control character reference", "empty prefixed namespace"])
def test_core_properties_that_are_not_well_formed_give_no_date(xml):
    assert docmill._parse_office_core_properties(xml.encode()) is None


def test_well_formed_core_properties_with_references_still_give_the_date():
    xml = (f'<?xml version="1.0"?><!-- a & b --><cp:coreProperties {CORE_NS}>'
           f"<![CDATA[a & b]]>&amp;&#x41;&#66;{MODIFIED}</cp:coreProperties>\n")
    assert docmill._parse_office_core_properties(xml.encode()) == "2024-03-05T08:15:30"
