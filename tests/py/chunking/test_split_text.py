"""split_text as Python sees it: signature, records, Documents, log lines, errors, GIL."""
import threading
import types

import pytest

import plugins.rag.docmill as docmill


def messages(capfd):
    """The message part of the logger's lines written so far."""
    out = capfd.readouterr().out
    return [line.split("] INFO: ", 1)[-1] for line in out.splitlines() if "] INFO: " in line]


class Document:
    def __init__(self, page_content, metadata=None):
        self.page_content = page_content
        self.metadata = metadata if metadata is not None else {}


def test_defaults_give_page_one_records_and_log_lines(capfd):
    records = docmill.split_text("첫 문장입니다. Second sentence 😀.")
    assert records == [{"text": "첫 문장입니다. Second sentence 😀.", "page": 1, "total_pages": 1}]
    assert list(records[0]) == ["text", "page", "total_pages"]
    assert messages(capfd) == [
        "Chunking strategy: default, Semantic chunker: False, Process text only: False",
        "기본 청킹 전략을 사용합니다.",
    ]


def test_signature_and_argument_types():
    assert docmill.split_text(None) == []
    assert docmill.split_text(text="", file_ext=None, page_texts=None, chunking_strategy="default") == []
    with pytest.raises(TypeError):
        docmill.split_text()
    with pytest.raises(TypeError, match="text must be str"):
        docmill.split_text(b"bytes")
    with pytest.raises(TypeError, match="file_ext"):
        docmill.split_text("x", file_ext=1)
    with pytest.raises(TypeError, match="page_texts"):
        docmill.split_text("x", page_texts={"a": 1})


def test_blank_text_logs_nothing(capfd):
    assert docmill.split_text(" \n\u3000\x1c") == []
    assert messages(capfd) == []


def test_null_strategy_uses_the_settings_flag(capfd, monkeypatch):
    monkeypatch.setenv("RAG_CHUNKING_STRATEGY", "semantic")
    assert docmill.get_rag_settings()["semantic_chunker"] is True
    records = docmill.split_text("본문", chunking_strategy=None)
    assert records == [{"text": "본문", "page": 1, "total_pages": 1}]
    assert messages(capfd)[0] == "Chunking strategy: semantic, Semantic chunker: True, Process text only: False"


def test_page_strategy_without_headings(capfd):
    docmill.split_text("머리말 없는 글", chunking_strategy="page")
    assert messages(capfd) == [
        "페이지 청킹 전략: 고정 청크 크기 3000자 사용 (임계값: 9000자)",
        "페이지 패턴을 찾을 수 없어 기본 청킹으로 전환합니다.",
        "Chunking strategy: default, Semantic chunker: False, Process text only: False",
        "기본 청킹 전략을 사용합니다.",
    ]


def test_sizes_from_the_settings_count_code_points(monkeypatch):
    monkeypatch.setenv("RAG_CHUNK_SIZE", "11")
    monkeypatch.setenv("RAG_CHUNK_OVERLAP", "0")
    assert [r["text"] for r in docmill.split_text("가나다라마 바사아자차 카타파하")] == ["가나다라마 바사아자차", "카타파하"]


def test_overlap_larger_than_size_raises(monkeypatch):
    monkeypatch.setenv("RAG_CHUNK_SIZE", "100")
    monkeypatch.setenv("RAG_CHUNK_OVERLAP", "150")
    with pytest.raises(ValueError, match="larger chunk overlap"):
        docmill.split_text("글")
    assert docmill.split_text("") == []


def test_page_items_duck_typed_documents_and_plain_texts(capfd):
    items = [
        Document("  첫 쪽  ", {"page": 7}),
        types.SimpleNamespace(page_content="", metadata={}),
        "둘째 쪽",
        None,
    ]
    records = docmill.split_text("", page_texts=items, chunking_strategy="semantic")
    assert records == [{"text": "첫 쪽\n\n둘째 쪽\n\nNone", "page": 1, "total_pages": 4, "fallback": True}]
    assert list(records[0]) == ["text", "page", "total_pages", "fallback"]
    assert "Chunking strategy" not in " ".join(messages(capfd))


def test_page_items_with_only_blank_pages():
    assert docmill.split_text("", page_texts=[" ", Document("\n")]) == []
    assert docmill.split_text("", page_texts=[]) == []


def test_page_content_must_be_text():
    with pytest.raises(TypeError, match="page_content"):
        docmill.split_text("", page_texts=[Document(b"x")])


def test_structured_blocks_and_extension(capfd):
    text = "서론 문장\n[표 1] 가 | 나\n[메타데이터] 작성자: 홍\n[표 2] 다 | 라\n"
    assert [r["text"] for r in docmill.split_text(text)] == [
        "[표 1] 가 | 나", "[표 2] 다 | 라", "[메타데이터] 작성자: 홍", "서론 문장"]
    capfd.readouterr()
    docmill.split_text("def f():\n    return 1\n", file_ext=".PY")
    assert messages(capfd)[-1] == "언어별 분할기 사용: Language.PYTHON"


def test_a_table_block_of_ten_million_characters_is_one_chunk():
    text = "[표 1]\n" + "| 항목 | 값 |\n" * 1_000_000
    assert len(text) > 10_000_000
    assert [r["text"] for r in docmill.split_text(text)] == [text.strip()]


def test_calls_on_many_threads_agree():
    text = ("한국어 문단입니다. 문장이 이어집니다! English follows, with commas. " * 200 + "\n\n") * 5
    expected = docmill.split_text(text)
    results = [None] * 8

    def work(k):
        results[k] = docmill.split_text(text)

    threads = [threading.Thread(target=work, args=(k,)) for k in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert all(r == expected for r in results)
    assert len(expected) > 5


def test_gil_is_released_during_the_work():
    text = ("가나다 라마바 사아자. Some English words here, and more! " * 40 + "\n\n") * 4000
    done = threading.Event()

    def work():
        docmill.split_text(text)
        done.set()

    worker = threading.Thread(target=work)
    worker.start()
    spins = 0
    while not done.is_set():
        spins += 1
    worker.join()
    # Holding the GIL for the whole call would leave this loop a handful of turns.
    assert spins > 1000
