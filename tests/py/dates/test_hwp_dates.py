"""HWP and HWPX documents' own dates through the module: generated packages
and compound files with and without a date, under several local zones, and
the readers' argument handling."""
import os
import sys
import time

import pytest

import plugins.rag.docmill as docmill

ROOT = os.environ.get("DOCMILL_ROOT", os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", "..")))
sys.path.insert(0, os.path.join(ROOT, "tools", "hwp_fixtures"))

import make_hwp_fixtures as fx  # noqa: E402

MTIME = 1710462605  # 2024-03-15 00:30:05 UTC
SAVED = 1700000000  # 2023-11-14 22:13:20 UTC
OPF = "http://www.idpf.org/2007/opf/"


@pytest.fixture(params=[("Asia/Seoul", "2023-11-15T07:13:20"), ("UTC", "2023-11-14T22:13:20"),
                        ("America/Los_Angeles", "2023-11-14T14:13:20")])
def zone(request, monkeypatch):
    monkeypatch.setenv("TZ", request.param[0])
    time.tzset()
    yield request.param[1]
    monkeypatch.undo()
    time.tzset()


def hpf(metas, ns=OPF):
    return (f'<?xml version="1.0" encoding="UTF-8"?><opf:package xmlns:opf="{ns}"><opf:metadata>{metas}'
            "</opf:metadata></opf:package>")


def with_mtime(path, write):
    write(path)
    os.utime(path, (MTIME, MTIME))
    return str(path)


def test_document_dates_of_the_hwp_family(tmp_path, zone):
    local_saved = zone
    hwp = with_mtime(tmp_path / "saved.hwp",
                     lambda p: p.write_bytes(fx.hwp_with_summary(fx.summary_information(0, fx.filetime(SAVED)))))
    assert docmill.get_original_modification_date(hwp) == local_saved
    no_date = with_mtime(tmp_path / "nodate.HWP",
                         lambda p: p.write_bytes(fx.hwp_with_summary(fx.summary_information(0, 0))))
    assert docmill.get_original_modification_date(no_date) == "2024-03-15T00:30:05+00:00"
    no_stream = with_mtime(tmp_path / "nostream.hwp", lambda p: p.write_bytes(fx.hwp_with_summary(None)))
    assert docmill.get_original_modification_date(no_stream) == "2024-03-15T00:30:05+00:00"

    hwpx = with_mtime(tmp_path / "dated.hwpx", lambda p: fx.hwpx_with_metadata(
        p, hpf('<opf:meta name="modified-date" content="2023-12-01T10:30:00Z"/>')))
    assert docmill.get_original_modification_date(hwpx) == "2023-12-01T10:30:00"
    undated = with_mtime(tmp_path / "undated.hwpx", lambda p: fx.hwpx_with_metadata(p, hpf("")))
    assert docmill.get_original_modification_date(undated) == "2024-03-15T00:30:05+00:00"


def test_summary_stream_cases(tmp_path, monkeypatch):
    monkeypatch.setenv("TZ", "UTC")
    time.tzset()
    threshold = 122756256000000000
    cases = [
        ("72 bytes", fx.summary_information(0, fx.filetime(SAVED)), "2023-11-14T22:13:20"),
        ("71 bytes", fx.summary_information(0, fx.filetime(SAVED), size=71), None),
        ("save at the threshold, creation valid", fx.summary_information(fx.filetime(SAVED), threshold), "2023-11-14T22:13:20"),
        ("one second past the threshold", fx.summary_information(0, threshold + 10_000_000), "1990-01-01T00:00:01"),
        ("zero in both", fx.summary_information(0, 0), None),
        ("past the year 9999", fx.summary_information(fx.filetime(SAVED), 2**64 - 1), None),
    ]
    try:
        for name, stream, expected in cases:
            path = tmp_path / (name.replace(" ", "_").replace(",", "") + ".hwp")
            path.write_bytes(fx.hwp_with_summary(stream))
            assert docmill._extract_hwp_metadata(str(path)) == expected, name
        # Without the leading control character the stream is another one.
        path = tmp_path / "plain_name.hwp"
        path.write_bytes(fx.hwp_with_summary(fx.summary_information(0, fx.filetime(SAVED)),
                                             name="HwpSummaryInformation"))
        assert docmill._extract_hwp_metadata(str(path)) is None
        # A damaged compound file: the reader's failure, no value.
        good = fx.hwp_with_summary(fx.summary_information(0, fx.filetime(SAVED)))
        path = tmp_path / "damaged.hwp"
        path.write_bytes(good[:700])
        assert docmill._extract_hwp_metadata(str(path)) is None
    finally:
        monkeypatch.undo()
        time.tzset()


def test_debug_lines_of_the_readers(tmp_path, py_child):
    hwp = tmp_path / "a.hwp"
    hwp.write_bytes(fx.hwp_with_summary(fx.summary_information(0, fx.filetime(SAVED))))
    over = tmp_path / "big.hwpx"
    fx.hwpx_with_metadata(over, hpf("") + " " * (65 << 20))
    proc = py_child(f"""
        import plugins.rag.docmill as d
        print(d._extract_hwp_modification_date({str(hwp)!r}))
        print(d._extract_hwp_metadata({str(tmp_path / 'a.hwpx')!r}))
        print(d._extract_hwpx_metadata({str(over)!r}))
        print(d._extract_hwp_modification_date({str(tmp_path / 'a.txt')!r}))
    """, env={"DEBUG": "true", "LOG_LEVEL": "DEBUG", "TZ": "UTC"})
    lines = [line.split("] ", 1)[-1] for line in proc.stdout.splitlines()]
    assert lines[0] == "DEBUG: HWP 마지막 저장 시간 추출 성공: 2023-11-14 22:13:20"
    assert lines[1] == "2023-11-14T22:13:20"
    assert lines[2] == "None"  # a missing file is no compound file: no line
    assert lines[3].startswith("DEBUG: HWPX 파일 처리 실패: ") and lines[4] == "None"
    assert lines[5:] == ["DEBUG: HWP/HWPX 메타데이터에서 날짜 정보를 찾을 수 없음", "None"]


def test_hwpx_readers_called_directly(tmp_path):
    assert docmill._parse_hwpx_content_hpf(hpf('<opf:meta name="created-date" content="2021-03-04"/>').encode()) == \
        "2021-03-04T00:00:00"
    assert docmill._parse_hwpx_content_hpf(xml_data=b"") is None
    assert docmill._parse_hwpx_content_hpf(12) is None
    import datetime as dt
    assert docmill._parse_hwpx_date("2023-12-01T10:30:00+0900") == \
        dt.datetime(2023, 12, 1, 10, 30, tzinfo=dt.timezone(dt.timedelta(hours=9)))
    assert docmill._parse_hwpx_date(date_str="2023-12-01Z") == dt.datetime(2023, 12, 1)
    assert docmill._parse_hwpx_date("2023/12/01") is None
    assert docmill._parse_hwpx_date(None) is None
    lower = tmp_path / "lower.hwpx"
    fx.hwpx_with_metadata(lower, hpf('<opf:meta name="modified-date" content="2023-12-01"/>'),
                          name="contents/Content.hpf")
    assert docmill._extract_hwpx_metadata(str(lower)) is None


@pytest.mark.parametrize("name", ["_extract_hwp_modification_date", "_extract_hwpx_metadata",
                                  "_extract_hwp_metadata"])
def test_file_path_must_be_str(name):
    with pytest.raises(TypeError, match="file_path"):
        getattr(docmill, name)(b"/tmp/x.hwp")


@pytest.mark.parametrize("before, after", [
    ("junk", ""),
    ("", "<second/>"),
    ("", "&bogus;"),
    ("", " a & b"),
    ("\x02", ""),
])
def test_hwpx_package_documents_that_are_not_well_formed_give_no_date(before, after):
    metas = '<opf:meta name="modified-date" content="2023-12-01"/>'
    text = hpf(metas)
    root = text.index("<opf:package")
    if after.startswith("<"):
        text = before + text[:root] + text[root:] + after
    else:
        text = text[:root] + before + text[root:].replace("</opf:metadata>", after + "</opf:metadata>")
    assert docmill._parse_hwpx_content_hpf(text.encode()) is None
    assert docmill._parse_hwpx_content_hpf(hpf(metas).encode()) == "2023-12-01T00:00:00"
