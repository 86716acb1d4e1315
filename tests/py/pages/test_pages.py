"""Page results of the OCR and vision page processors as chunk Documents:
the single-page conversion (pages as they arrive) and the whole-run one."""
import datetime
import os
import uuid

import pytest

PATH = "/docs/보고서 a.pdf"

SINGLE_PAGE_KEYS = ["source", "filename", "full_path", "page_number", "total_pages", "user_id", "processed_by",
                    "format", "total_images", "has_visual_description", "timestamp", "modification_date",
                    "file_hash", "rag_mode", "chunking_strategy", "extraction_method", "is_truncated",
                    "finish_reason", "input_tokens"]
BLOCK_KEYS = ["is_block_chunk", "block_id", "block_order", "block_label", "block_type", "bbox"]
SINGLE_SPLIT_KEYS = [k for k in SINGLE_PAGE_KEYS
                     if k not in ("total_images", "is_truncated", "finish_reason", "input_tokens")]
RUN_KEYS = ["source", "filename", "full_path", "page_number", "page", "total_pages", "total_chunks", "user_id",
            "processed_by", "format", "has_visual_description", "has_images", "has_tables", "image_count",
            "table_count", "quality_score", "timestamp", "modification_date", "file_hash", "rag_mode",
            "chunking_strategy", "extraction_method"]


@pytest.fixture
def docmill():
    import plugins.rag.docmill as module
    return module


def single(processor, page, settings=None, path=PATH, user_id="u1"):
    return processor._convert_single_page_to_documents(page, path, user_id, settings or {})


def whole(processor, pages, settings=None, path=PATH, user_id="u1"):
    return processor._convert_durivov_to_documents(pages, path, user_id, settings or {})


# ---- single page ------------------------------------------------------------------------------


STRATEGIES = [
    ({}, "page"), ({"durivov_chunking_strategy": "page"}, "page"),
    ({"durivov_chunking_strategy": "markdown"}, "markdown"),
    ({"durivov_chunking_strategy": "Markdown"}, "recursive"), ({"durivov_chunking_strategy": ""}, "recursive"),
    ({"durivov_chunking_strategy": "semantic", "chunking_strategy": "hybrid"}, "recursive"),
]


@pytest.mark.parametrize("settings,kind", STRATEGIES)
def test_strategy_selection(processor, docmill, settings, kind):
    docs = single(processor, {"page_num": 2, "markdown": "# T\nbody"}, settings)
    assert len(docs) == 1 and isinstance(docs[0], docmill.Document)
    meta = docs[0].metadata
    if kind == "page":
        assert list(meta) == SINGLE_PAGE_KEYS and meta["chunking_strategy"] == "page"
        assert docs[0].page_content == "# T\nbody"
    elif kind == "markdown":
        assert list(meta) == ["Header 1"] + SINGLE_SPLIT_KEYS and meta["chunking_strategy"] == "markdown"
        assert docs[0].page_content == "body" and meta["Header 1"] == "T"
    else:
        assert list(meta) == SINGLE_SPLIT_KEYS
        assert meta["chunking_strategy"] == settings.get("chunking_strategy", "page")


SWITCH = [("yes", True), ("YES", True), ("True", True), ("1", True), ("on", False), ("no", False),
          ("false", False), ("", False)]


@pytest.mark.parametrize("value,appended", SWITCH)
def test_add_page_description(processor, log_lines, value, appended):
    page = {"page_num": 1, "markdown": "본문", "page_visual_description": "표와 그림"}
    doc, = single(processor, page, {"add_page_description": value})
    assert doc.metadata["has_visual_description"] is True
    if appended:
        assert doc.page_content == "본문\n\n---\n\n# 페이지 전체 설명\n\n표와 그림\n"
        assert "INFO: 📄 페이지 1: 시각적 설명을 청크 내용에 추가 (5자)" in log_lines()
    else:
        assert doc.page_content == "본문"
        assert "INFO: 📄 페이지 1: 시각적 설명 생성됨 (RAG_ADD_PAGE_DESCRIPTION=no로 청크에 미포함)" in log_lines()


def test_skipped_pages(processor, log_lines):
    assert single(processor, {"page_num": 4, "markdown": "full text", "error": "timeout"}) == []
    assert single(processor, {"page_num": 5, "markdown": "  \n \n"}) == []
    assert single(processor, {"page_num": 6}) == []
    assert log_lines() == ["INFO: WARNING: ⚠️  페이지 4 처리 실패, 건너뜀: timeout",
                           "INFO: WARNING: ⚠️  페이지 5 내용 없음, 건너뜀", "INFO: WARNING: ⚠️  페이지 6 내용 없음, 건너뜀"]
    # An empty error does not skip.
    assert len(single(processor, {"page_num": 7, "markdown": "x", "error": ""})) == 1


def test_missing_page_num_raises(processor):
    with pytest.raises(KeyError):
        single(processor, {"markdown": "text"})


def test_page_strategy_values_and_block_chunk(processor, log_lines):
    page = {"page_num": 3, "markdown": "| a |", "images": [{}, {}], "is_truncated": True, "finish_reason": "length",
            "input_tokens": 120, "extraction_method": "paddleocr",
            "block_metadata": {"block_label": "title", "type": "table", "has_blocks": True}}
    doc, = single(processor, page, {"rag_mode": "normal"})
    meta = doc.metadata
    assert list(meta) == SINGLE_PAGE_KEYS + BLOCK_KEYS
    assert meta["source"] == meta["filename"] == "보고서 a.pdf" and meta["full_path"] == PATH
    assert (meta["page_number"], meta["total_pages"], meta["total_images"]) == (3, 1, 2)
    assert meta["processed_by"] == meta["extraction_method"] == "paddleocr"
    assert (meta["is_truncated"], meta["finish_reason"], meta["input_tokens"]) == (True, "length", 120)
    assert meta["is_block_chunk"] is True and meta["block_id"] is None and meta["block_order"] is None
    assert (meta["block_label"], meta["block_type"], meta["bbox"]) == ("title", "table", [])
    assert meta["rag_mode"] == "normal" and meta["user_id"] == "u1"
    assert meta["file_hash"] == str(uuid.uuid5(uuid.NAMESPACE_URL, PATH))
    assert datetime.datetime.fromisoformat(meta["timestamp"]).tzinfo is None
    assert "T" in meta["timestamp"] and "+" not in meta["timestamp"]
    assert any(l.startswith("INFO: 🔍 [BLOCK] 페이지 3: block_metadata 발견 - {'block_label': 'title'")
               for l in log_lines())
    plain, = single(processor, {"page_num": 1, "markdown": "x", "block_metadata": {}})
    assert list(plain.metadata) == SINGLE_PAGE_KEYS
    assert (plain.metadata["finish_reason"], plain.metadata["input_tokens"]) == ("unknown", 0)


def test_paddleocr_marking_in_the_page_strategy_only(processor):
    page = {"page_num": 1, "markdown": "# H\ntext", "block_metadata": {"block_id": 4, "bbox": [1, 2, 3, 4]}}
    doc, = single(processor, page, {"rag_mode": "ocr"})
    assert doc.metadata["processed_by"] == doc.metadata["extraction_method"] == "paddleocr"
    assert doc.metadata["block_id"] == 4 and doc.metadata["bbox"] == [1, 2, 3, 4]
    for strategy in ("markdown", "recursive"):
        doc, = single(processor, page, {"rag_mode": "ocr", "durivov_chunking_strategy": strategy})
        assert doc.metadata["processed_by"] == doc.metadata["extraction_method"] == "durivov"
        assert "is_block_chunk" not in doc.metadata and "total_images" not in doc.metadata


def test_markdown_headings_only_give_no_chunks(processor):
    assert single(processor, {"page_num": 1, "markdown": "# A\n## B\n"}, {"durivov_chunking_strategy": "markdown"}) == []


def test_markdown_pieces_own_their_maps(processor):
    docs = single(processor, {"page_num": 1, "markdown": "# A\none\n## B\ntwo\n# C\nthree"},
                  {"durivov_chunking_strategy": "markdown"})
    assert [d.page_content for d in docs] == ["one", "two", "three"]
    assert [d.metadata.get("Header 2") for d in docs] == [None, "B", None]
    assert len({id(d.metadata) for d in docs}) == 3


def test_recursive_defaults(processor):
    text = " ".join(f"단어{i}" for i in range(600))
    docs = single(processor, {"page_num": 1, "markdown": text}, {"durivov_chunking_strategy": "x"})
    assert len(docs) > 2 and all(len(d.page_content) <= 500 for d in docs)
    assert docs[0].page_content[-40:] in docs[1].page_content  # the overlap
    assert all(d.metadata == docs[0].metadata for d in docs)
    assert len({id(d.metadata) for d in docs}) == len(docs)


ARG_ERRORS = [
    (("page", PATH, None, {}), "page_result"), (({}, b"/a.pdf", None, {}), "file_path"),
    (({}, PATH, 5, {}), "user_id"), (({}, PATH, None, None), "settings"),
]


@pytest.mark.parametrize("args,param", ARG_ERRORS)
def test_argument_kinds(processor, log_lines, args, param):
    with pytest.raises(TypeError, match=param):
        processor._convert_single_page_to_documents(*args)
    assert log_lines() == []


# ---- whole run ----------------------------------------------------------------------------------


def test_run_facts_and_skips(processor, log_lines):
    pages = [{"page_num": 1, "error": "down", "images": [1, 2], "markdown": None},
             {"page_num": 2, "markdown": " \n "},
             {"page_num": 3, "markdown": "내용 | 칸"},
             {"page_num": 4, "markdown": "| a |\n|---|", "images": []}]
    docs = whole(processor, pages)
    assert [d.metadata["page"] for d in docs] == [3, 4]
    for d in docs:
        assert list(d.metadata) == RUN_KEYS[:10] + ["total_images"] + RUN_KEYS[10:]
        assert (d.metadata["total_pages"], d.metadata["total_chunks"]) == (4, 2)
        assert d.metadata["has_images"] is True and d.metadata["image_count"] == 0
        assert d.metadata["has_tables"] is True
        assert "chunk_index" not in d.metadata
    assert [d.metadata["table_count"] for d in docs] == [0, 1]
    assert log_lines() == ["INFO: WARNING: ⚠️  페이지 1 처리 실패, 건너뜀: down",
                           "INFO: WARNING: ⚠️  페이지 2 내용 없음, 건너뜀",
                           "INFO: 📊 Durivov 문서 변환 완료: 4페이지 → 2청크"]


def test_one_datetime_for_all_chunks(processor):
    docs = whole(processor, [{"page_num": n, "markdown": f"page {n}"} for n in (1, 2, 3)])
    stamp = docs[0].metadata["timestamp"]
    assert isinstance(stamp, datetime.datetime) and stamp.tzinfo is None
    assert all(d.metadata["timestamp"] is stamp for d in docs)
    assert len({id(d.metadata) for d in docs}) == 3


def test_empty_run(processor, log_lines):
    assert whole(processor, []) == []
    assert log_lines() == ["INFO: 📊 Durivov 문서 변환 완료: 0페이지 → 0청크"]


def test_quality_scores_by_kind(processor):
    page = [{"page_num": 1, "markdown": "가" * 650}]
    assert whole(processor, page)[0].metadata["quality_score"] == 0.65
    assert whole(processor, [{"page_num": 1, "markdown": "a" * 250}])[0].metadata["quality_score"] == 0.3
    assert whole(processor, [{"page_num": 1, "markdown": "a" * 1200}])[0].metadata["quality_score"] == 1.0
    sections = whole(processor, [{"page_num": 1, "markdown": "# A\n" + "a" * 250 + "\n# B\n" + "b" * 600}],
                     {"durivov_chunking_strategy": "markdown"})
    assert [d.metadata["quality_score"] for d in sections] == [0.5, 1.0]
    assert list(sections[0].metadata) == ["Header 1"] + RUN_KEYS
    pieces = whole(processor, [{"page_num": 1, "markdown": "word " * 300}], {"durivov_chunking_strategy": "Markdown"})
    assert len(pieces) > 1 and {d.metadata["quality_score"] for d in pieces} == {1.0}
    assert {d.metadata["chunking_strategy"] for d in pieces} == {"Markdown"}


def test_four_sections_carry_the_usable_page_count(processor):
    md = "# A\na\n# B\nb\n## C\nc\n### D\nd"
    docs = whole(processor, [{"page_num": 1, "markdown": md}, {"page_num": 2, "markdown": "x"}],
                 {"durivov_chunking_strategy": "markdown"})
    assert len(docs) == 5 and {d.metadata["total_chunks"] for d in docs} == {2}


def test_description_block_and_table_test(processor, log_lines):
    doc, = whole(processor, [{"page_num": 1, "markdown": "a | b", "page_visual_description": "설명"}])
    assert doc.page_content == "a | b\n\n---\n\n# 페이지 전체 설명\n\n설명\n"
    assert doc.metadata["has_visual_description"] is True and doc.metadata["table_count"] == 0
    assert "INFO: 📄 페이지 1: 시각적 설명을 청크 내용에 추가 (2자)" in log_lines()
    doc, = whole(processor, [{"page_num": 1, "markdown": "a", "page_visual_description": "설명"}],
                 {"durivov_chunking_strategy": "recursive"})
    assert doc.page_content.endswith("# 페이지 전체 설명\n\n설명")  # the splitter trims the piece
    assert not any("📄" in line for line in log_lines())


def test_pdf_hash_path(processor, tmp_path):
    target = tmp_path / "scan.pdf"
    target.write_bytes(b"not a pdf")
    os.utime(target, (1_600_000_000, 1_600_000_000))
    path = str(target) + "#"
    doc, = whole(processor, [{"page_num": 1, "markdown": "x"}], path=path)
    assert doc.metadata["modification_date"] == "2020-09-13T12:26:40+00:00"
    assert doc.metadata["full_path"] == path and doc.metadata["source"] == "scan.pdf#"
    assert doc.metadata["file_hash"] == str(uuid.uuid5(uuid.NAMESPACE_URL, path))


def test_whole_run_failures(processor, log_lines):
    with pytest.raises(KeyError):
        whole(processor, [{"page_num": 1, "markdown": "ok"}, {"markdown": "no number"}])
    with pytest.raises(TypeError):
        whole(processor, [{"page_num": 1, "markdown": "ok"}, {"page_num": 2, "markdown": None}])
    with pytest.raises(TypeError):
        whole(processor, [{"page_num": 1, "markdown": "ok", "images": None}])
    with pytest.raises(TypeError, match="durivov_results"):
        processor._convert_durivov_to_documents(({"page_num": 1},), PATH, None, {})
    with pytest.raises(TypeError):
        whole(processor, ["not a map"])


def test_document_record(docmill):
    doc = docmill.Document("text")
    assert (doc.page_content, doc.metadata) == ("text", {})
    meta = {"k": 1}
    doc = docmill.Document(page_content="t", metadata=meta)
    assert doc.metadata is meta and doc == docmill.Document("t", {"k": 1}) and doc != docmill.Document("t")
    doc.metadata["x"] = 2
    doc.page_content = "u"
    assert repr(doc) == "Document(page_content='u', metadata={'k': 1, 'x': 2})"
