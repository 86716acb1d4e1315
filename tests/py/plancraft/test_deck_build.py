"""Slide decks of a report job: the template build (_create_pptx_document_v2)
and the slide-by-slide build (_create_pptx_document) with the host's slide
generator recording its calls, then real decks through create_document and
save, checked as packages and converted by LibreOffice Impress."""
import json
import os
import re
import shutil
import subprocess
import threading
import xml.dom.minidom
import zipfile

import pytest

import morvo_pptx
from plancraft.log_lines import Lines
from plancraft.test_deck_lookups import png, write


@pytest.fixture
def job(plancraft, tmp_path):
    g = plancraft.ZodOvizContentGenerator.__new__(plancraft.ZodOvizContentGenerator)
    g.logger = Lines()
    g.section_order = {"시장 분석": "01"}
    g.subsection_order = {"시장 분석": {"시장 규모": "01"}}
    g.templates = {}
    g.output_format = "pptx"
    g.secondary_doc = None
    g.output_dir = str(tmp_path / "docs")
    g.timestamp = "20260101_090000"
    g.doc = morvo_pptx.PPTXGenerator(aspect_ratio=morvo_pptx.AspectRatio.RATIO_4_3)
    paths = g._initialize_cache_directories(str(tmp_path / "cache"))
    return g, paths


def errors(g):
    return [m for level, m in g.logger.lines if level == "error"]


def text_file(folder, prefix, text, number=1):
    write(folder, f"{prefix}-content-{number}.json", json.dumps({"content": text}, ensure_ascii=False))


def three_by_two(g, folder):
    g.section_order = {"셋째": "03", "첫째": "01", "둘째": "02"}
    g.subsection_order = {s: {"가": "01", "나": "02"} for s in g.section_order}
    for section, order in g.section_order.items():
        for sub, sub_order in (("가", "01"), ("나", "02")):
            text_file(folder, f"{order}-{sub_order}-{section}-{sub}", f"{section} {sub} 본문")


def test_template_build_records_and_file_name(job):
    g, paths = job
    three_by_two(g, paths["cache_dir"])
    title = "가" * 45
    assert g._create_pptx_document_v2(title, {"무시": 1}, paths) is True
    (name, (records, path), _), = g.doc.calls
    assert name == "generate_with_template"
    assert [r.title for r in records] == [title, "첫째", "1) 가", "2) 나", "둘째", "1) 가", "2) 나",
                                          "셋째", "1) 가", "2) 나"]
    assert vars(records[0])["subtitle"] == "" and records[1].layout == "basic"
    assert records[2].content == "첫째 가 본문"
    # The generator writes a hidden name of the build's own in the cache
    # folder; the whole deck then takes its name there.
    deck = os.path.join(paths["cache_dir"], "가" * 30 + "_20260101_090000.pptx")
    assert os.path.dirname(path) == paths["cache_dir"] and os.path.basename(path).startswith(".")
    assert path.endswith(".pptx") and not os.path.exists(path)
    assert g._pptx_generated_path == deck and os.path.exists(deck)
    debug = [m for level, m in g.logger.lines if level == "debug"]
    assert debug[0] == "PPTX 문서 생성 시작 (v2: 템플릿 직접 수정 방식)"
    assert debug[-3:] == ["총 10개 슬라이드 콘텐츠 수집 완료", "총 10개 슬라이드 생성 중...",
                          "PPTX 문서 생성 완료 (v2): " + deck]


def test_template_build_titles_stamps_and_subtitles(job):
    g, paths = job
    g.section_order = {}
    g._create_pptx_document_v2("!!!???", {}, paths)
    assert os.path.basename(g._pptx_generated_path) == "unnamed_section_20260101_090000.pptx"
    del g.timestamp
    g._create_pptx_document_v2("제목 있음", {}, paths)
    assert re.fullmatch(r"제목_있음_\d{8}_\d{6}\.pptx", os.path.basename(g._pptx_generated_path))
    g.business_info = {"report_type": None, "document_type": "문서"}
    assert g._get_pptx_subtitle({}) is None
    g.business_info = {"report_type": 3, "document_type": "문서"}
    assert g._get_pptx_subtitle({}) == ""
    g.business_info = {"document_type": "사업계획"}
    assert g._get_pptx_subtitle(None) == "사업계획"
    records = g._collect_all_contents_for_pptx("제목", {}, paths["cache_dir"], paths)
    assert [(r.title, r.subtitle) for r in records] == [("제목", "사업계획")]


def test_subsection_numbers_from_ten_on(job):
    g, paths = job
    g.subsection_order = {"시장 분석": {"열째": "10", "아홉째": "09"}}
    text_file(paths["cache_dir"], "01-10-시장_분석-열째", "열")
    text_file(paths["cache_dir"], "01-09-시장_분석-아홉째", "아홉")
    records = g._collect_all_contents_for_pptx("제목", {}, paths["cache_dir"], paths)
    assert [r.title for r in records[2:]] == ["9) 아홉째", "10) 열째"]


def test_template_build_failures(job, capsys):
    g, paths = job
    g._pptx_generated_path = "before"
    for cache_paths, shown in (({}, ""), ({"cache_dir": "/no/such/folder"}, "/no/such/folder")):
        with pytest.raises(ValueError, match="Invalid cache directory"):
            g._create_pptx_document_v2("제목", {}, cache_paths)
        assert errors(g)[-1] == "PPTX 문서 생성 실패 (v2): Invalid cache directory: " + shown
    g.doc.fail_on["generate_with_template"] = RuntimeError("생성기 실패")
    with pytest.raises(RuntimeError, match="생성기 실패"):
        g._create_pptx_document_v2("제목", {}, paths)
    assert errors(g)[-1] == "PPTX 문서 생성 실패 (v2): 생성기 실패"
    assert g._pptx_generated_path == "before"
    assert "RuntimeError" in capsys.readouterr().err
    with pytest.raises(TypeError, match="title"):
        g._create_pptx_document_v2(None, {}, paths)


def test_two_template_builds_of_one_project_at_one_instant_both_keep_whole_decks(job, tmp_path, monkeypatch):
    # Two jobs of one project stamped in one second build into one cache
    # folder under one name; the writer is slow enough that they overlap.
    g, paths = job
    fill_job(g, paths["cache_dir"])
    other = type(g).__new__(type(g))
    other.__dict__.update(g.__dict__, logger=Lines(),
                          doc=morvo_pptx.PPTXGenerator(aspect_ratio=morvo_pptx.AspectRatio.RATIO_4_3))
    monkeypatch.setenv("HOST_PPTX_WRITE_PAUSE", "0.02")
    outcomes = {}

    def build(job):
        try:
            outcomes[id(job)] = job._create_pptx_document_v2("스마트 물류", {}, paths)
        except Exception as e:
            outcomes[id(job)] = e

    threads = [threading.Thread(target=build, args=(j,)) for j in (g, other)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    assert outcomes == {id(g): True, id(other): True}, (errors(g), errors(other))
    decks = [g._pptx_generated_path, other._pptx_generated_path]
    assert decks[0] != decks[1]
    assert sorted(os.path.basename(d) for d in decks) == ["스마트_물류_20260101_090000.pptx",
                                                          "스마트_물류_20260101_090000_2.pptx"]
    for deck in decks:
        with zipfile.ZipFile(deck) as z:
            assert z.testzip() is None
        assert check_package(deck) == 1 + 2 + 4 + 1 + 1
    # Nothing of either build is left in the cache folder but the two decks.
    assert [n for n in os.listdir(paths["cache_dir"]) if n.startswith(".") or n.endswith(".part")] == []
    # Each job saves the deck it built.
    for n, job in enumerate((g, other)):
        out = str(tmp_path / "docs" / ("report_%d.pptx" % n))
        os.makedirs(os.path.dirname(out), exist_ok=True)
        job.save(out)
        assert check_package(out) == 1 + 2 + 4 + 1 + 1


def test_empty_return_is_stored_and_save_falls_back(job, tmp_path):
    g, paths = job
    g.section_order = {}
    g.doc.generate_with_template = lambda records, path: ""
    assert g._create_pptx_document_v2("제목", {}, paths) is True
    assert g._pptx_generated_path == ""
    out = str(tmp_path / "out" / "deck.pptx")
    os.makedirs(os.path.dirname(out))
    g.save(out)
    assert ("debug", "PPTX v1: 일반 저장 - _pptx_generated_path=") in g.logger.lines
    assert zipfile.is_zipfile(out)


# ---- the slide-by-slide build -------------------------------------------------------------

PREFIX = "01-01-시장_분석-시장_규모"


def slide_calls(g):
    return [(name, args, kwargs) for name, args, kwargs in g.doc.calls]


def summary(g):
    """(call, title, content or image or headers) per slide call."""
    out = []
    for name, args, kwargs in g.doc.calls:
        if name == "add_title_slide":
            out.append((name, args[0]))
        elif name == "add_content_slide":
            out.append((name, args[0].title, args[0].content, kwargs))
        elif name == "add_image_slide":
            out.append((name, kwargs["title"], os.path.basename(kwargs["image_path"])))
        elif name == "add_table_slide":
            out.append((name, kwargs["title"], kwargs["headers"], kwargs["data"]))
    return out


def three_chunks():
    return "\n".join(["가" * 150, "나" * 150, "다" * 150])


def test_slide_by_slide_order(job):
    g, paths = job
    folder = paths["cache_dir"]
    text_file(folder, PREFIX, three_chunks())
    png(os.path.join(folder, PREFIX + "-chart-1_.png"))
    png(os.path.join(folder, PREFIX + "-diagram-1_.png"))
    write(folder, PREFIX + "-table-1.csv", "\ufeffa,b\r\n1,2\r\n")
    assert g._create_pptx_document("덱 제목", {}, paths) is True
    assert summary(g) == [
        ("add_title_slide", "덱 제목"),
        ("add_content_slide", "시장 분석", "", {"auto_select_layout": False}),
        ("add_image_slide", "1) 시장 규모", PREFIX + "-chart-1_.png"),
        ("add_content_slide", "1) 시장 규모", "가" * 150, {}),
        ("add_content_slide", "1) 시장 규모 (계속)", "나" * 150, {}),
        ("add_content_slide", "1) 시장 규모 (계속)", "다" * 150, {})]
    assert g.doc.calls[1][1][0].layout == "basic"
    assert errors(g) == [] and g.logger.lines[-1] == ("debug", "PPTX 문서 생성 완료")
    assert not hasattr(g, "_pptx_generated_path")


def test_slide_by_slide_failures_are_passed_over(job):
    g, paths = job
    folder = paths["cache_dir"]
    g.subsection_order = {"시장 분석": {"시장 규모": "01", "숫자": "02"}}
    text_file(folder, PREFIX, three_chunks())
    png(os.path.join(folder, PREFIX + "-sequence-1.png"))
    text_file(folder, "01-02-시장_분석-숫자", 7)
    write(folder, "01-02-시장_분석-숫자-table-1.csv", "머리\r\n")
    g.doc.fail_on["add_image_slide"] = RuntimeError("그림 실패")
    assert g._create_pptx_document("제목", {}, paths) is True
    assert errors(g) == ["이미지와 내용 슬라이드 추가 실패: 그림 실패",
                         "콘텐츠 파일 처리 실패: 'int' object has no attribute 'split'"]
    # The refused figure call is recorded; chunk 0's text slide never follows it.
    assert [s[:2] for s in summary(g)] == [
        ("add_title_slide", "제목"), ("add_content_slide", "시장 분석"), ("add_image_slide", "1) 시장 규모"),
        ("add_content_slide", "1) 시장 규모 (계속)"), ("add_content_slide", "1) 시장 규모 (계속)"),
        ("add_table_slide", "2) 숫자")]
    assert summary(g)[-1] == ("add_table_slide", "2) 숫자", ["머리"], [])


def test_slide_by_slide_section_failure_and_plain_file(job, tmp_path):
    g, paths = job
    text_file(paths["cache_dir"], PREFIX, "본문")
    g.doc.fail_on["add_content_slide"] = ValueError("슬라이드 거부")
    assert g._create_pptx_document("제목", {}, paths) is True
    assert errors(g) == ["섹션 제목 슬라이드 추가 실패: 슬라이드 거부", "내용 슬라이드 추가 실패: 슬라이드 거부"]
    g.doc = morvo_pptx.PPTXGenerator()
    g.logger = Lines()
    plain = write(str(tmp_path), "plain.txt", "파일")
    assert g._create_pptx_document("제목", {}, {"cache_dir": plain}) is True
    assert [s[:2] for s in summary(g)] == [("add_title_slide", "제목"), ("add_content_slide", "시장 분석")]
    assert errors(g) == []
    g.doc.fail_on["add_title_slide"] = RuntimeError("표지 실패")
    with pytest.raises(RuntimeError):
        g._create_pptx_document("제목", {}, paths)
    assert errors(g) == ["PPTX 문서 생성 실패: 표지 실패"]


# ---- real decks ---------------------------------------------------------------------------

def fill_job(g, folder):
    g.section_order = {"시장 분석": "01", "사업 전략": "02"}
    g.subsection_order = {"시장 분석": {"시장 규모": "01", "경쟁 현황": "02"}, "사업 전략": {"추진 계획": "01"}}
    text_file(folder, PREFIX, three_chunks())
    png(os.path.join(folder, PREFIX + "-chart-1_.png"), 120, 60)
    text_file(folder, "01-02-시장_분석-경쟁_현황", "경쟁사 비교 요약")
    write(folder, "01-02-시장_분석-경쟁_현황-table-1.csv", "\ufeff회사,점유율\r\n알파,30%\r\n베타,25%\r\n")
    text_file(folder, "02-01-사업_전략-추진_계획", ["1단계 준비", {"2단계": "출시"}])


def check_package(path):
    """Every slide part named in [Content_Types].xml and listed once in
    presentation.xml; every relationship target present; every XML part parses."""
    with zipfile.ZipFile(path) as z:
        names = set(z.namelist())
        for name in names:
            if name.endswith(".xml") or name.endswith(".rels"):
                xml.dom.minidom.parseString(z.read(name))
        types = z.read("[Content_Types].xml").decode()
        slides = sorted(n for n in names if re.fullmatch(r"ppt/slides/slide\d+\.xml", n))
        for slide in slides:
            assert f'PartName="/{slide}"' in types
        presentation = z.read("ppt/presentation.xml").decode()
        assert presentation.count("<p:sldId ") == len(slides)
        for rels in (n for n in names if n.endswith(".rels")):
            base = os.path.dirname(os.path.dirname(rels))
            for target in re.findall(r'Target="([^"]+)"', z.read(rels).decode()):
                assert os.path.normpath(os.path.join(base, target)).lstrip("/") in names, (rels, target)
        return len(slides)


def impress_pages(deck, folder):
    """Pages and text of the deck's PDF made by LibreOffice Impress."""
    import document_converter
    os.makedirs(folder, exist_ok=True)
    pdf = document_converter.get_converter().convert_to_pdf(deck, folder)
    info = subprocess.run(["pdfinfo", pdf], capture_output=True, text=True, check=True).stdout
    text = subprocess.run(["pdftotext", pdf, "-"], capture_output=True, text=True, check=True).stdout
    return int(re.search(r"Pages:\s+(\d+)", info).group(1)), re.sub(r"\s+", "", text)


needs_office = pytest.mark.skipif(not (shutil.which("soffice") and shutil.which("pdfinfo")),
                                  reason="LibreOffice and poppler-utils are needed")


@needs_office
def test_real_template_deck_through_create_document_and_save(job, tmp_path, monkeypatch):
    g, paths = job
    fill_job(g, paths["cache_dir"])
    monkeypatch.delenv("USE_PPTX_V2", raising=False)
    g.create_document({}, {"product_name": "스마트 물류"}, paths)
    generated = g._pptx_generated_path
    out = str(tmp_path / "docs" / "report.pptx")
    os.makedirs(os.path.dirname(out), exist_ok=True)
    g.save(out)
    assert not hasattr(g, "_pptx_generated_path") and os.path.exists(generated)
    slides = check_package(out)
    # title, 2 sections, chart + 3 chunks, table with text, list text
    assert slides == 1 + 2 + 4 + 1 + 1
    pages, text = impress_pages(out, str(tmp_path / "pdf"))
    assert pages == slides
    for shown in ("스마트물류", "1)시장규모", "1)시장규모(계속)", "회사", "점유율", "알파", "30%", "1단계준비"):
        assert shown in text
    previews = g._generate_preview_images(out)
    assert len(previews) == slides and all(p.endswith(".png") for p in previews)


@needs_office
def test_real_slide_by_slide_deck_saved_by_save(job, tmp_path, monkeypatch):
    g, paths = job
    fill_job(g, paths["cache_dir"])
    monkeypatch.setenv("USE_PPTX_V2", "off")
    g.create_document({}, None, paths)
    out = str(tmp_path / "docs" / "v1.pptx")
    os.makedirs(os.path.dirname(out), exist_ok=True)
    g.save(out)
    slides = check_package(out)
    # title, 2 sections, chart + 3 chunks, table + text, list text
    assert slides == 1 + 2 + 4 + 2 + 1
    pages, text = impress_pages(out, str(tmp_path / "pdf"))
    assert pages == slides
    for shown in ("사업계획서", "2)경쟁현황", "(계속)", "베타", "25%"):
        assert shown in text


def test_template_build_reaches_its_steps_through_the_document(job):
    g, paths = job
    seen = []
    g._load_subsection_content = lambda *args: seen.append(("text",) + args) or "대역 본문"
    g._load_subsection_images = lambda *args: None
    g._load_subsection_table = lambda *args: [["머리"], ["값"]]
    original = g._create_subsection_slides
    g._create_subsection_slides = lambda *args: seen.append(("records",) + args) or original(*args)
    g._get_pptx_subtitle = lambda sections: "대역 부제 " + str(sections)
    records = g._collect_all_contents_for_pptx("제목", {"s": 1}, paths["cache_dir"], paths)
    assert seen == [("text", "시장 분석", "시장 규모", "01", "01", paths["cache_dir"]),
                    ("records", "1) 시장 규모", "대역 본문", None, [["머리"], ["값"]])]
    assert [(r.title, r.subtitle) for r in records[:1]] == [("제목", "대역 부제 {'s': 1}")]
    assert [(r.content, r.table_headers, r.table_data) for r in records[2:]] == [("대역 본문", ["머리"], [["값"]])]
