"""Document images end to end: PDF, DOCX, PPTX, XLSX, HWP and HWPX documents
with images ingested with the tiny CLIP model, descriptions on their pages'
chunks, image vectors for pages with a ".jpg"; the image-only PDF; what a
failed extraction leaves."""
import json
import os
import sys
import textwrap
import zipfile

import pytest

import modeltools
from modeltools import ROOT
from shared_fixtures import clip_db, clip_snapshot, clip_tool  # noqa: F401

W = 'xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"'

_ingest_conftest = modeltools.load_module("ingest_conftest_for_images",
                                          os.path.join(os.path.dirname(__file__), "conftest.py"))


@pytest.fixture
def images(py_child, temp_home, tmp_path, clip_db, redis_server, redis_db, generated_models, clip_snapshot):
    runner = _ingest_conftest.ingest_runner(py_child, temp_home, tmp_path, clip_db, redis_server, generated_models)
    runner.snapshot = clip_snapshot
    return runner


# The child's set-up: the tiny CLIP model in the image slot and a description
# double that names the image it was given ("" for names in BLANK).
SETUP = """
import utils
snap = {snap!r}
_core.IMAGE_EMBEDDING_MODEL = {{"model": d.CLIPModel.from_pretrained(snap),
                                "processor": d.CLIPProcessor.from_pretrained(snap), "model_name": "tiny"}}
BLANK = set({blank!r})
def describe(path, settings):
    name = os.path.basename(path)
    return {{"description": "" if name in BLANK else "설명 " + name, "text_content": ""}}
p.process_image = describe
"""


def child(images, blank, code):
    return SETUP.format(snap=images.snapshot, blank=blank) + textwrap.dedent(code)


def jpeg(colour):
    import fitz
    pix = fitz.Pixmap(fitz.csRGB, fitz.IRect(0, 0, 16, 16), False)
    pix.set_rect(pix.irect, colour)
    return pix.tobytes("jpg")


def make_pdf(path, pages):
    """pages: list of (text, number of images)."""
    import fitz
    doc = fitz.open()
    for k, (text, count) in enumerate(pages):
        page = doc.new_page()
        if text:
            page.insert_text((72, 72), text)
        for n in range(count):
            page.insert_image(fitz.Rect(72 + 40 * n, 200, 104 + 40 * n, 232), stream=jpeg((40 * k, 90, 30 * n)))
    doc.save(str(path))


def make_docx(path, text, image_count):
    with zipfile.ZipFile(path, "w") as z:
        z.writestr("word/document.xml", f"<w:document {W}><w:body><w:p><w:r><w:t>{text}</w:t></w:r></w:p>"
                                        "</w:body></w:document>")
        for n in range(image_count):
            z.writestr(f"word/media/image{n + 1}.jpeg", jpeg((10, 20 * n, 200)))


def chunk_texts(images, filename):
    """Page number -> the chunk texts of that page stored for `filename`."""
    out = {}
    for line in images.db["sql"]("SELECT json_build_object('page', metadata->'page_number', 'text', chunk_text) "
                                 f"FROM document_embeddings WHERE filename = '{filename}' ORDER BY chunk_index"):
        row = json.loads(line)
        out.setdefault(row["page"], []).append(row["text"])
    return {k: "\n".join(v) for k, v in out.items()}


def text_of(pages):
    return " ".join(["Market growth plan for the customers of this report section."] * 8)


def test_pdf_and_docx_images_reach_their_pages_and_vectors(images):
    pdf = images.docs / "report.pdf"
    make_pdf(pdf, [(text_of(1), 1), (text_of(2), 0), (text_of(3), 2)])
    docx = images.docs / "memo.docx"
    make_docx(docx, text_of(1), 1)
    results = images.run(child(images, [], f"""
        out(p.process_document({str(pdf)!r}, temp_settings={{"rag_mode": "normal"}}))
        out(p.process_document({str(docx)!r}, temp_settings={{"rag_mode": "normal"}}))
        out(sorted((k, sorted(os.path.basename(x) for x in v)) for k, v in p._current_image_files.items()))
    """))
    assert results[0]["status"] == "success" and results[1]["status"] == "success"
    assert results[2] == [[1, ["memo_img_1.jpg", "report_page_1_1.jpg"]],
                          [3, ["report_page_3_1.jpg", "report_page_3_2.jpg"]]]
    folder = images.docs / ".extracts" / "report"
    assert sorted(os.listdir(folder)) == ["report_page_1_1.jpg", "report_page_3_1.jpg", "report_page_3_2.jpg"]

    rows = images.rows("filename = 'report.pdf'")
    by_page = {}
    for r in rows:
        by_page.setdefault(r["metadata"]["page_number"], []).append(r)
    assert set(by_page) == {1, 2, 3}
    texts = chunk_texts(images, "report.pdf")
    assert "### Images\n\n**그림 1**\n 설명 report_page_1_1.jpg" in texts[1]
    assert "**그림 2**\n 설명 report_page_3_1.jpg\n\n\n**그림 3**\n 설명 report_page_3_2.jpg" in texts[3]
    assert "### Images" not in texts[2]
    assert all(r["image"] for r in by_page[1] + by_page[3]) and not any(r["image"] for r in by_page[2])
    assert all(r["metadata"]["has_images"] and r["metadata"]["image_count"] == 2 for r in by_page[3])

    memo = images.rows("filename = 'memo.docx'")
    assert memo and all(r["image"] for r in memo)
    assert "이미지 임베딩 + AI설명 모두 처리 (RAG 모드: normal)" in images.stdout
    assert "차원" in images.stdout


@pytest.mark.parametrize("settings, line", [
    ({"rag_mode": "normal", "process_text_only": "true", "generate_image_embeddings": "yes"},
     "이미지 임베딩만 처리 (process_text_only=True)"),
    ({"rag_mode": "rich", "generate_image_embeddings": "no"},
     "이미지 AI설명만 처리 (generate_image_embeddings=False)"),
])
def test_mode_lines(images, settings, line):
    pdf = images.docs / "m.pdf"
    make_pdf(pdf, [(text_of(1), 1)])
    result = images.run(child(images, [], f"""
        out(p.process_document({str(pdf)!r}, temp_settings={settings!r}))
    """))[0]
    assert result["status"] == "success"
    assert line in images.stdout


def test_image_only_pdf_fallback_and_blank_failure(images):
    scan = images.docs / "scan.pdf"
    make_pdf(scan, [("", 1), ("", 0), ("", 1)])
    blank = images.docs / "blank.pdf"
    make_pdf(blank, [("", 1)])
    results = images.run(child(images, ["blank_page_1_1.jpg"], f"""
        out(p.process_document({str(scan)!r}, temp_settings={{"rag_mode": "normal"}}))
        out(p.process_document({str(blank)!r}, user_id="kim", temp_settings={{"rag_mode": "normal"}}))
    """))
    assert results[0]["status"] == "success"
    rows = images.rows("filename = 'scan.pdf'")
    assert [r["metadata"]["page_number"] for r in rows] == [1, 3]
    assert all(r["metadata"]["extraction_method"] == "image_only_pdf" and r["image"] for r in rows)
    assert results[1] == {"status": "error", "message": "Text splitting failed", "file_path": str(blank),
                          "user_id": "kim"}
    assert "CHUNK_SPLITTING_FAILED" in images.stdout


def test_failed_extraction_keeps_what_it_did_not_write(images):
    user = images.docs / "rerirova"
    user.mkdir()
    artifacts = user / ".extracts" / "rerirova"
    artifacts.mkdir(parents=True)
    (artifacts / "graph_entities.json").write_text("{}", encoding="utf-8")
    own = user / "rerirova.pdf"
    make_pdf(own, [(text_of(1), 2)])
    pdf = images.docs / "a.pdf"
    make_pdf(pdf, [(text_of(1), 2)])
    docx = images.docs / "a.docx"
    make_docx(docx, text_of(2), 1)
    alone = images.docs / "alone.pdf"
    make_pdf(alone, [(text_of(1), 2)])
    results = images.run(child(images, [], f"""
        settings = {{"rag_mode": "normal"}}
        out(p.process_document({str(docx)!r}, temp_settings=settings))
        utils.images_fail_after(1)
        for path in ({str(pdf)!r}, {str(own)!r}, {str(alone)!r}):
            out(p.process_document(path, temp_settings=settings))
    """))
    assert [r["status"] for r in results] == ["success"] * 4
    assert os.listdir(images.docs / ".extracts" / "a") == ["a_img_1.jpg"]
    assert os.listdir(artifacts) == ["graph_entities.json"]
    assert not (images.docs / ".extracts" / "alone").exists()
    assert images.stdout.count("이미지 추출 실패: image extraction failed part-way") == 3
    assert "### Images" not in "".join(chunk_texts(images, "alone.pdf").values())


HWP_TOOL = os.path.join(ROOT, "tools", "hwp_fixtures", "make_hwp_fixtures.py")


def png(colour):
    import fitz
    pix = fitz.Pixmap(fitz.csRGB, fitz.IRect(0, 0, 16, 16), False)
    pix.set_rect(pix.irect, colour)
    return pix.tobytes("png")


def make_pptx(path, text, media):
    slide = ('<p:sld xmlns:p="p" xmlns:a="a"><p:cSld><p:spTree><p:sp><p:txBody>'
             f'<a:p><a:r><a:t>{text}</a:t></a:r></a:p></p:txBody></p:sp></p:spTree></p:cSld></p:sld>')
    with zipfile.ZipFile(path, "w") as z:
        z.writestr("ppt/slides/slide1.xml", slide)
        for name, data in media.items():
            z.writestr("ppt/media/" + name, data)


def make_xlsx(path, text, media):
    rows = "".join(f'<row><c t="inlineStr"><is><t>{word}</t></is></c><c><v>{n}</v></c></row>'
                   for n, word in enumerate(text.split()[:12]))
    with zipfile.ZipFile(path, "w") as z:
        z.writestr("xl/worksheets/sheet1.xml", f"<worksheet><sheetData>{rows}</sheetData></worksheet>")
        for name, data in media.items():
            z.writestr("xl/media/" + name, data)


def make_hwp(path, text, media):
    tool = modeltools.load_module("make_hwp_for_images", HWP_TOOL)
    names = {f"BIN{n:04X}{os.path.splitext(name)[1]}": data for n, (name, data) in enumerate(media.items(), 1)}
    path.write_bytes(tool.hwp([tool.paragraph(tool.units(text) + [13])], bin_data=names))


def make_hwpx(path, text, media):
    modeltools.load_module("make_hwpx_for_images", HWP_TOOL).hwpx(path, bin_data=media)


def venv_folder():
    """The folder whose bin/ holds the hwp5txt tool built beside the staged modules."""
    for entry in sys.path:
        candidate = os.path.join(os.path.dirname(entry), "venv")
        if entry and os.path.isfile(os.path.join(candidate, "bin", "hwp5txt")):
            return candidate
    pytest.fail("hwp5txt was not built beside the staged modules")


@pytest.mark.parametrize("name, make", [
    ("deck.pptx", make_pptx), ("book.xlsx", make_xlsx), ("note.hwp", make_hwp), ("note.hwpx", make_hwpx),
])
def test_slide_sheet_and_hwp_images_reach_page_one(images, name, make):
    # These kinds have no pages: every image belongs to page 1, whatever its format.
    media = {"image1.jpeg": jpeg((200, 10, 10)), "image2.png": png((10, 200, 10))}
    path = images.docs / name
    make(path, text_of(1), media)
    conf = images.home / ".morvo" / "morvo.conf"
    conf.write_text(conf.read_text(encoding="utf-8") + f'export PYTHON_VENV_PATH="{venv_folder()}"\n',
                    encoding="utf-8")
    results = images.run(child(images, [], f"""
        out(p.process_document({str(path)!r}, temp_settings={{"rag_mode": "normal"}}))
        out(sorted((k, sorted(os.path.basename(x) for x in v)) for k, v in p._current_image_files.items()))
    """))
    stem = os.path.splitext(name)[0]
    written = [f"{stem}_img_1.jpg", f"{stem}_img_2.png"]
    assert results[0]["status"] == "success" and results[0]["images_queued"] == 2
    assert results[1] == [[1, written]]
    folder = images.docs / ".extracts" / stem
    assert sorted(os.listdir(folder)) == written
    assert [(folder / w).read_bytes() for w in written] == list(media.values())

    rows = images.rows(f"filename = '{name}'")
    assert rows and all(r["metadata"]["page_number"] == 1 and r["image"] for r in rows)
    assert (f"### Images\n\n**그림 1**\n 설명 {written[0]}\n\n\n**그림 2**\n 설명 {written[1]}"
            in chunk_texts(images, name)[1])


def test_docx_images_go_through_the_real_filter_and_description(images):
    # No double: the processor's own process_image filters and asks the host.
    import io

    import numpy as np
    from PIL import Image
    y, x = np.mgrid[0:240, 0:320]
    photo = np.stack([x * 255 // 319, y * 255 // 239, (x * 7 + y * 3) % 256], axis=2).astype(np.uint8)
    buf = io.BytesIO()
    Image.fromarray(photo).save(buf, "jpeg", quality=90)
    docx = images.docs / "photo.docx"
    with zipfile.ZipFile(docx, "w") as z:
        z.writestr("word/document.xml", f"<w:document {W}><w:body><w:p><w:r><w:t>{text_of(1)}</w:t></w:r></w:p>"
                                        "</w:body></w:document>")
        z.writestr("word/media/image1.jpeg", buf.getvalue())
        z.writestr("word/media/image2.jpeg", jpeg((10, 20, 200)))  # 16x16: too small to describe
    result = images.run(f"""
        import utils
        snap = {images.snapshot!r}
        _core.IMAGE_EMBEDDING_MODEL = {{"model": d.CLIPModel.from_pretrained(snap),
                                        "processor": d.CLIPProcessor.from_pretrained(snap), "model_name": "tiny"}}
        utils.documents_behaviour("generate_image_description",
                                  returns={{"description": "책상 위의 사진", "text_content": "표지"}})
        out(p.process_document({str(docx)!r}, temp_settings={{"rag_mode": "normal"}}))
        out([c[2] for c in utils.documents_calls if c[0] == "generate_image_description"])
    """)
    assert result[0]["status"] == "success"
    assert result[1] == [{"provider": "ollama", "model": "pelduran:latest", "use_ocr": False}]
    assert "의미 없는 이미지 제외: " in images.stdout and "photo_img_2.jpg" in images.stdout
    text = "\n".join(chunk_texts(images, "photo.docx").values())
    assert "**그림 1**\n 책상 위의 사진" in text and "이미지의 텍스트:\n표지" in text
