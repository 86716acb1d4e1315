"""create_business_plan from its analyses to the saved document: the group
loop and the sequential path, the failure marker kept out of the cache,
the output file name, the output record in both metadata files and a real
PDF from the host's writer."""
import json
import os
import subprocess

import pytest

import utils
from plancraft.job_doubles import HASH, SUMMARY, TEMPLATES, Analyses, Progress, bare_generator, run
from plancraft.log_lines import Lines

OUTPUT_KEYS = ["file_path", "format", "created_at", "file_size", "sections_count", "total_subsections"]


class Runner:
    """_process_section_with_context double: sends the runner's two points
    with no percent, notes what earlier subsections it saw, answers a text;
    `fail` names subsections that come back as the failure marker."""

    def __init__(self, plancraft, fail=()):
        self.plancraft = plancraft
        self.fail = set(fail)
        self.calls = []

    async def __call__(self, section, subsection, template, context, cache_paths, callback, group_index):
        self.calls.append((section, subsection, dict(context["generated_sections"]), group_index))
        key = section + "_" + subsection
        if callback:
            await callback(section + " - " + subsection + " 처리 중...", None, key, {"status": "started"})
        if (section, subsection) in self.fail:
            result = self.plancraft._SectionErrorResult(content="[섹션 생성 실패: timeout]", visualization_paths=[])
        else:
            result = {"content": section + " " + subsection + " 본문입니다."}
        if callback:
            await callback(section + " - " + subsection + " 완료", None, key, {"status": "completed"})
        return result


@pytest.fixture
def env(plancraft, templates_dir, tmp_path, monkeypatch):
    (templates_dir / "simple_templates.json").write_text(json.dumps(TEMPLATES, ensure_ascii=False), "utf-8")
    docs = tmp_path / "rag_docs"
    docs.mkdir()
    monkeypatch.setattr(plancraft, "get_rag_settings", lambda: {"rag_docs_path": str(docs)})
    monkeypatch.delenv("ENABLE_PARALLEL_PROCESSING", raising=False)
    log = Lines()
    monkeypatch.setattr(plancraft, "_setup_logger", lambda **kw: log)

    class Env:
        pass
    e = Env()
    e.log = log
    e.cache = tmp_path / "cache"
    e.out = tmp_path / "out"

    def make(fail=(), real_writer=True):
        g, _ = bare_generator(plancraft, e.cache)
        g.secondary_doc = None
        g.enable_pagebreak = True
        g.output_dir = str(e.out)
        g.doc = utils.PDFDocument()
        g._ensure_absolute_path = os.path.abspath
        g._process_section_with_context = Runner(plancraft, fail)
        if not real_writer:
            g.documents = []
            g.create_document = lambda sections, info, paths: g.documents.append(sections)

            def save(path):
                os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
                with open(path, "wb") as f:
                    f.write(b"%PDF-1.4 stand-in")
                return {"success": True}
            g.save = save
        return g
    e.make = make
    return e


def pdf_text(path):
    return subprocess.run(["pdftotext", "-layout", path, "-"], capture_output=True, text=True, timeout=120,
                          check=True).stdout


def test_sequential_job_ends_with_a_pdf_and_its_record(env):
    g = env.make()
    p = Progress()
    result = run(g.create_business_plan(SUMMARY, str(env.out), progress_callback=p, timestamp="20240101_090000"))
    path = str(env.out / "스마트팜_20240101_090000.pdf")
    assert result["success"] is True and result["file_path"] == path and result["status"] == "completed"
    assert list(result["sections"]) == ["1. 개요", "2. 시장"]
    assert list(result["sections"]["2. 시장"]) == ["2.1 규모", "2.2 고객", "2.3 경쟁"]

    # One group of five: the job's points, the runner's None points between.
    sequential = [30, 41, 52, 63, 74]
    expected = [5, 10, 5, 10, 15, 20, 25, 30, 30]
    for percent in sequential:
        expected += [percent, None, None, percent]
    expected += [85, 90, 95, 100]
    assert p.percents == expected
    assert p.calls[8] == ("그룹 1 (1. 개요, 2. 시장) 처리 중...", 30, "group_1",
                          {"status": "group_started", "sections": ["1. 개요", "2. 시장"], "group_index": 1})
    done = p.calls[12]
    assert done[:3] == ("1. 개요 - 1.1 소개 완료", 30, "1. 개요_1.1 소개")
    assert done[3]["result"]["content"] == "1. 개요 1.1 소개 본문입니다." and done[3]["result"]["has_chart"] is False
    assert p.calls[-4] == ("그룹 1 완료", 85, "group_1",
                           {"status": "group_completed", "group_index": 1, "section_count": 2})
    assert g.completed_sections == 5

    # Later subsections see the earlier texts.
    calls = g._process_section_with_context.calls
    assert calls[0][2] == {} and calls[0][3] == 1
    assert calls[2][2] == {"1. 개요_1.1 소개": "1. 개요 1.1 소개 본문입니다.",
                           "1. 개요_1.2 배경": "1. 개요 1.2 배경 본문입니다."}

    text = pdf_text(path)
    for section, subsections in result["sections"].items():
        for name in subsections:
            assert section + " " + name + " 본문입니다." in text

    cache_meta = os.path.join(result["cache_dir"], "000_metadata.json")
    stored = json.loads(open(cache_meta, encoding="utf-8").read())
    assert list(stored)[-1] == "outputs" and len(stored["outputs"]) == 1
    info = stored["outputs"][0]
    assert list(info) == OUTPUT_KEYS
    assert info["file_path"] == path and info["format"] == "pdf" and info["file_size"] == os.path.getsize(path)
    assert info["sections_count"] == 2 and info["total_subsections"] == 5
    assert open(env.out / "000_metadata.json", encoding="utf-8").read() == open(cache_meta, encoding="utf-8").read()

    # A second job generates every subsection again and records a second output.
    g2 = env.make()
    second = run(g2.create_business_plan(SUMMARY, str(env.out), timestamp="20240101_100000"))
    assert second["success"] is True and len(g2._process_section_with_context.calls) == 5
    for meta in (cache_meta, env.out / "000_metadata.json"):
        outputs = json.loads(open(meta, encoding="utf-8").read())["outputs"]
        assert [o["file_path"] for o in outputs] == [path, str(env.out / "스마트팜_20240101_100000.pdf")]


def test_a_failed_subsection_is_counted_but_never_cached(env):
    g = env.make(fail=[("2. 시장", "2.2 고객")], real_writer=False)
    result = run(g.create_business_plan(SUMMARY, str(env.out)))
    assert result["success"] is True
    assert result["sections"]["2. 시장"]["2.2 고객"]["content"] == "[섹션 생성 실패: timeout]"
    assert g.completed_sections == 5
    names = os.listdir(result["cache_dir"])
    assert not [n for n in names if "22_고객" in n]
    assert [n for n in names if "23_경쟁-content-" in n]
    last = g._process_section_with_context.calls[-1][2]
    assert "2. 시장_2.2 고객" not in last and "2. 시장_2.1 규모" in last


@pytest.mark.parametrize("product, stem", [
    ("AI 물류 플랫폼 (베타)", "AI_물류_플랫폼_베타"),
    ("가" * 40, "가" * 30),
    ("!!!", "unnamed_section"),
    ("___", "___"),
    (None, "사업계획서"),
    ("", "사업계획서"),
])
def test_output_file_names(env, product, stem):
    g = env.make(real_writer=False)
    business = {"product_name": product, "target_market": {}}
    g.analyze_business_info = Analyses(business=business).analyze_business_info
    result = run(g.create_business_plan(SUMMARY, str(env.out), use_cache=False, timestamp="20240101_090000"))
    assert result["file_path"] == str(env.out / (stem + "_20240101_090000.pdf"))
    logged = [m for lv, m in env.log.lines if m.startswith("파일명 결정: ")]
    assert logged == ([] if not product else ["파일명 결정: product_name='" + product + "' -> '" + stem
                                              + "_20240101_090000.pdf'"])


def test_output_record_edges(env, monkeypatch, tmp_path):
    # No timestamp: the local time names the file; an empty output_dir puts
    # the file and the copy in the working folder.
    monkeypatch.chdir(tmp_path)
    g = env.make(real_writer=False)
    result = run(g.create_business_plan(SUMMARY, ""))
    name = result["file_path"]
    assert os.path.dirname(name) == "" and name.startswith("스마트팜_") and len(name) == len("스마트팜_") + 15 + 4
    assert os.path.exists(tmp_path / "000_metadata.json")

    # save raising: the failure form, the artifacts kept, no output recorded.
    g = env.make(real_writer=False)

    def broken(path):
        raise OSError("디스크 가득 참")
    g.save = broken
    assert run(g.create_business_plan(SUMMARY, str(env.out)))["success"] is False
    meta = json.loads(open(os.path.join(result["cache_dir"], "000_metadata.json"), encoding="utf-8").read())
    assert len(meta["outputs"]) == 1
    assert [n for n in os.listdir(result["cache_dir"]) if "-content-" in n]

    # The callable raising at 100: the document is saved, the success form.
    g = env.make(real_writer=False)
    assert run(g.create_business_plan(SUMMARY, str(env.out), progress_callback=Progress(fail_at=100)))["success"]


def test_partial_mode_keeps_the_sections_no_target_selects(env, plancraft, templates_dir, monkeypatch, capsys):
    templates = {"_metadata": {}, "목표 시장 분석": {"a": "p"}, "시": {"b": "p"}, "SWOT 분석": {"c": "p"},
                 "재무 계획": {"d1": "p", "d2": "p"}, "기타": {}, "인력": {"e": "p"}}
    (templates_dir / "simple_templates.json").write_text(json.dumps(templates, ensure_ascii=False), "utf-8")
    existing = {"시장": "기존 시장", "swot": "기존 swot", "재무": "기존 재무 본문", "기타": "기존 기타"}

    class Parser:
        def __init__(self, logger=None):
            pass

        def parse_text_content(self, text):
            return dict(existing)
    monkeypatch.setattr(plancraft, "DocumentParser", Parser)
    g = env.make(real_writer=False)
    p = Progress()
    result = run(g.create_business_plan(SUMMARY, str(env.out), modification_mode="partial",
                                        existing_document_content="x", sections_to_modify=["시장", "swot"],
                                        progress_callback=p))
    assert result["success"] is True
    generated = [(s, sub) for s, sub, _, _ in g._process_section_with_context.calls]
    assert generated == [("목표 시장 분석", "a"), ("시", "b"), ("SWOT 분석", "c"), ("인력", "e")]
    assert result["sections"]["재무 계획"] == {"d1": {"content": "기존 재무 본문", "title": "재무 계획"}}
    assert result["sections"]["기타"] == {"content": {"content": "기존 기타", "title": "기타"}}
    assert g.completed_sections == 4
    assert not [n for n in os.listdir(result["cache_dir"]) if "재무" in n or "기타" in n]
    assert not [c for c in p.calls if len(c) == 4 and c[3].get("section_name") in ("재무 계획", "기타")]
    out = capsys.readouterr().out
    assert "  ⏭️ 재무 계획 - 기존 내용 유지 (수정 대상 아님)" in out
    assert "  ⚠️ 인력 - 기존 내용을 찾을 수 없어 새로 생성합니다." in out
    assert "부분 수정 모드: 순차 처리 사용" in [m for lv, m in env.log.lines if lv == "info"]
    assert "\n✅ 모든 섹션 생성 완료\n\n📄 최종 문서 생성 중...\n" in out


@pytest.mark.parametrize("breaks, error", [("save_false", "섹션 데이터 저장 실패"), ("save_raises", "쓰기 실패"),
                                          ("processing_point", "진행 보고 실패")])
def test_a_subsection_error_ends_the_job(env, breaks, error):
    g = env.make(real_writer=False)
    p = None
    if breaks == "save_false":
        g._save_section_data = lambda *args: False
    elif breaks == "save_raises":
        def save(*args):
            raise OSError("쓰기 실패")
        g._save_section_data = save
    else:
        class Failing(Progress):
            def __call__(self, *args):
                if len(args) == 4 and args[3]["status"] == "processing" and "subsection_name" in args[3]:
                    raise RuntimeError("진행 보고 실패")
                return super().__call__(*args)
        p = Failing()
    result = run(g.create_business_plan(SUMMARY, str(env.out), progress_callback=p))
    assert result == {"success": False, "error": "파일 생성에 실패했습니다."}
    errors = [m for lv, m in env.log.lines if lv == "error"]
    assert errors[0] == "섹션 1. 개요/1.1 소개 처리 중 오류: " + error
    assert errors[1:] == ["오류 발생: " + error, "문서 생성 실패: " + error]
    assert g.documents == [] and list(env.out.iterdir()) == []
    assert len(g._process_section_with_context.calls) == (0 if breaks == "processing_point" else 1)


def test_a_cache_folder_removed_before_the_metadata_write(env):
    g = env.make(real_writer=False)
    saved = g.save

    def save(path):
        import shutil
        shutil.rmtree(os.path.join(g.base_cache_dir, g.project_hash))
        return saved(path)
    g.save = save
    result = run(g.create_business_plan(SUMMARY, str(env.out), timestamp="20240101_090000"))
    assert result["success"] is True and result["file_path"] == str(env.out / "스마트팜_20240101_090000.pdf")
    errors = [m for lv, m in env.log.lines if lv == "error"]
    assert len(errors) == 1 and errors[0].startswith("메타데이터 저장 실패: ")
    assert sorted(os.listdir(env.out)) == ["스마트팜_20240101_090000.pdf"]


@pytest.mark.parametrize("fmt, previews", [("pptx", ["preview/page_1.png", "preview/page_2.png"]), ("pptx", []),
                                           ("docx", ["preview/page_1.png"]), ("pdf", None), ("hwpx", None)])
def test_previews_in_the_output_record(env, fmt, previews):
    g = env.make(real_writer=False)
    g.output_format = fmt
    asked = []

    def make_previews(path):
        asked.append(path)
        return list(previews)
    g._generate_preview_images = make_previews
    result = run(g.create_business_plan(SUMMARY, str(env.out), output_format=fmt, timestamp="20240101_090000"))
    assert result["success"] is True
    path = str(env.out / ("스마트팜_20240101_090000." + fmt))
    assert asked == ([] if previews is None else [path])
    info = json.loads((env.out / "000_metadata.json").read_text("utf-8"))["outputs"][0]
    assert info["format"] == fmt
    if previews:
        assert list(info)[-1] == "preview_images" and info["preview_images"] == previews
        assert ("info", "📷 미리보기 이미지 %d개 생성 완료" % len(previews)) in env.log.lines
    else:
        assert "preview_images" not in info
        assert not [m for lv, m in env.log.lines if m.startswith("📷")]


@pytest.mark.parametrize("fail", [[], [("2. 시장", "2.2 고객")]])
def test_page_images_join_an_entry_recorded_before_them(env, fail):
    g = env.make(fail=fail, real_writer=False)
    g.output_format = "docx"
    folder_record = env.out / "000_metadata.json"
    project_record = os.path.join(g.base_cache_dir, HASH, "000_metadata.json")
    other = {"file_path": str(env.out / "다른_보고서_20240101_080000.pdf"), "format": "pdf"}
    during = []

    def make_previews(path):
        # The document is recorded already; another report of the folder is
        # recorded while the pages are made.
        for record in (folder_record, project_record):
            with open(record, encoding="utf-8") as f:
                during.append(json.load(f)["outputs"])
        stored = json.loads(folder_record.read_text("utf-8"))
        stored["outputs"].append(other)
        folder_record.write_text(json.dumps(stored, ensure_ascii=False), "utf-8")
        return ["preview/page_1.png"]
    g._generate_preview_images = make_previews
    result = run(g.create_business_plan(SUMMARY, str(env.out), output_format="docx", timestamp="20240101_090000"))
    assert result["success"] is True
    path = str(env.out / "스마트팜_20240101_090000.docx")
    keys = OUTPUT_KEYS + (["failed_subsections"] if fail else [])
    assert [[(o["file_path"], list(o)) for o in outputs] for outputs in during] == [[(path, keys)]] * 2
    folder_outputs = json.loads(folder_record.read_text("utf-8"))["outputs"]
    project_outputs = json.loads(open(project_record, encoding="utf-8").read())["outputs"]
    assert folder_outputs[1] == other and folder_outputs[:1] == project_outputs
    entry = project_outputs[0]
    assert list(entry) == OUTPUT_KEYS + ["preview_images"] + (["failed_subsections"] if fail else [])
    assert entry["preview_images"] == ["preview/page_1.png"]
    assert {k: v for k, v in entry.items() if k != "preview_images"} == during[0][0]
