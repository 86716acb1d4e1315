"""The vision marker the processor's own extract_text hands to process_document
names the PDF by the file system's bytes, so a name that is not UTF-8 reaches
the marker route."""
import os
import textwrap

SETTINGS = {"rag_mode": "intelligence", "use_enhanced_embedding": False, "enable_graphrag": False,
            "chunking_strategy": "page", "durivov_chunking_strategy": "page"}


def run_route(pages, code):
    return pages.run(textwrap.dedent("""
        import durivov_processor
        durivov_processor.redis_port = int(os.environ["REDIS_PORT"])
        class KG:
            def __init__(self, *a, **k):
                self.user_id = None
            def detect_communities(self, user_id=None):
                return []
        _core.KnowledgeGraph = KG
    """) + code, env={"REDIS_PORT": str(pages.redis_port)})


def test_marker_of_a_name_that_is_not_utf8(pages, tmp_path, text_pdf):
    made = text_pdf(tmp_path / "made.pdf", 2)
    path = str(tmp_path / "비전\udcff.pdf")
    os.rename(made, os.fsencode(path))
    # Without a user id the direct run fails and the standard route hands the marker on.
    result, = run_route(pages, f"out(ascii(p.process_document({path!r}, None, temp_settings={SETTINGS!r})))")
    assert f"'file_path': {ascii(path)}" in result, result
    lines = pages.lines()
    start = lines.index("INFO: 🔵 Durivov vLLM 마커 감지 - Durivov 처리 시작")
    shown = path.encode("utf-8", "surrogateescape").decode("utf-8", "backslashreplace")
    assert lines[start + 1:start + 3] == ["INFO:    원본 파일: 비전\\xff.pdf", "INFO:    변환된 PDF: " + shown]
    assert os.path.exists(os.fsencode(path))
