"""RAGFallbackStrategies: its manager's eleven error types, the dispatch line,
statistics as snapshots, instances that share nothing, the self-test, and a
Python subclass's strategy served through the table."""
import pytest

ELEVEN = ["embedding_failure", "image_model_failure", "processing_failure", "database_failure", "import_failure",
          "graphrag_failure", "vector_search_failure", "chunking_failure", "question_extraction_failure",
          "semantic_search_failure", "metadata_extraction_failure"]


def test_statistics_of_new_instances_that_share_nothing(docmill):
    a, b = docmill.RAGFallbackStrategies(), docmill.RAGFallbackStrategies()
    stats = a.get_fallback_statistics()
    assert list(stats.items()) == [("total_strategies", 11), ("retry_counts", 0), ("max_retries", 3),
                                   ("strategies", ELEVEN)]
    assert a.fallback_manager is not b.fallback_manager
    assert a.fallback_manager.strategies is not b.fallback_manager.strategies
    a.fallback_manager.strategies["extra_failure"] = lambda e, c: {}
    assert stats["strategies"] == ELEVEN  # a snapshot
    assert a.test_fallback_strategy("nobody_failure")["test_success"] is False
    assert a.get_fallback_statistics()["retry_counts"] == 1
    assert b.get_fallback_statistics() == {"total_strategies": 11, "retry_counts": 0, "max_retries": 3,
                                           "strategies": ELEVEN}
    a._register_strategies()
    assert list(a.fallback_manager.strategies) == ELEVEN + ["extra_failure"]


def test_self_test(docmill, lines):
    rag = docmill.RAGFallbackStrategies()
    for _ in range(2):
        assert rag.test_fallback_strategy("chunking_failure") == {
            "test_success": True, "error_type": "chunking_failure",
            "result": {"status": "success", "fallback": "default_chunking", "chunk_strategy": "default"}}
    assert lines.take()[:2] == [("INFO", "RAG 폴백 전략 실행: chunking_failure"), ("INFO", "청킹 폴백 전략 실행")]
    failed = rag.test_fallback_strategy("nobody_failure")
    assert list(failed.items()) == [("test_success", False), ("error_type", "nobody_failure"),
                                    ("error", "Test error for nobody_failure")]
    assert lines.take() == [("INFO", "RAG 폴백 전략 실행: nobody_failure")]
    rag.reset_all_fallbacks()
    assert rag.get_fallback_statistics()["retry_counts"] == 0
    mine = {}
    fallbacks = [rag.test_fallback_strategy("metadata_extraction_failure", mine)["result"]["fallback"]
                 for _ in range(3)]
    assert fallbacks == ["minimal_metadata", "file_info_only", "no_metadata"]
    assert mine == {"minimal_metadata": True, "file_info_only": True}
    with pytest.raises(TypeError, match="test_context"):
        rag.test_fallback_strategy("chunking_failure", [])
    with pytest.raises(TypeError, match="context"):
        rag.handle_rag_error("chunking_failure", ValueError(), None)
    assert lines.take() == [("INFO", "RAG 폴백 전략 실행: metadata_extraction_failure"),
                            ("INFO", "메타데이터 추출 폴백 전략 실행"),
                            ("INFO", "고급 메타데이터에서 기본 메타데이터로 폴백")] + [
        ("INFO", "RAG 폴백 전략 실행: metadata_extraction_failure"), ("INFO", "메타데이터 추출 폴백 전략 실행"),
        ("INFO", "기본 메타데이터에서 파일 정보만 사용으로 폴백"),
        ("INFO", "RAG 폴백 전략 실행: metadata_extraction_failure"), ("INFO", "메타데이터 추출 폴백 전략 실행"),
        ("WARNING", "모든 메타데이터 추출 실패, 메타데이터 없이 처리")]


def test_a_subclass_override_is_dispatched(docmill, lines):
    class Mine(docmill.RAGFallbackStrategies):
        def _chunking_fallback_strategy(self, error, context):
            context["mine"] = True
            return {"status": "success", "fallback": "mine"}

        def handle_rag_error(self, error_type, error, context):
            context["via"] = "subclass"
            return super().handle_rag_error(error_type, error, context)

    rag = Mine()
    ctx = {}
    assert rag.test_fallback_strategy("chunking_failure", ctx)["result"] == {"status": "success", "fallback": "mine"}
    assert ctx == {"via": "subclass", "mine": True}
    # A base type is served by the manager's own handler.
    assert rag.handle_rag_error("database_failure", ConnectionError(), {})["fallback"] == "reconnect"
