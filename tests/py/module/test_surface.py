"""The module's surface: the classes and functions the host looks up by name,
and the declared argument types every registered callable enforces."""
import asyncio
import collections
import os
import subprocess
import sys
import textwrap

import pytest


@pytest.fixture(autouse=True)
def docmill(temp_home):
    # Imported under the test's HOME: loading creates the model cache there.
    import plugins.rag.docmill as module
    return module

CLASSES = [
    "OptimizedDocumentSearcher", "Logger", "QuestionBasedEmbeddingGenerator", "EnhancedEmbeddingService",
    "LibreOfficeManager", "PostgreSQLWrapper", "DBPoolManager", "DocumentProcessor", "KnowledgeGraph",
    "GraphRAGProcessor", "StandardDocumentProcessor", "GraphRAGDocumentProcessor", "ProcessorFactory",
    "DocumentProcessingUtils", "FallbackManager", "RAGFallbackStrategies", "DeprecatedDocumentProcessorWrapper",
    "DeprecatedGraphRAGProcessorWrapper",
]

FUNCTIONS = [
    "parse_modification_date", "get_original_modification_date", "_extract_pdf_modification_date",
    "_parse_pdf_date", "_extract_hwp_modification_date", "_extract_hwpx_metadata", "_parse_hwpx_content_hpf",
    "_parse_hwpx_date", "_extract_hwp_metadata", "_extract_office_modification_date",
    "_parse_office_core_properties", "generate_paddleocr_image_description", "add_paddleocr_image_descriptions",
    "load_morvo_config", "get_process_identifier",
    "get_embedding_model", "get_semantic_model", "get_image_embedding_model", "create_image_embedding",
    "create_image_file_embedding", "get_local_model_path",
    "normalize_rag_search_mode", "get_rerirova_storage_base", "get_rerirova_output_root", "get_rag_settings",
    "resolve_active_ai_model", "_normalize_rerirova_content", "_normalize_rerirova_search_text",
    "_load_rerirova_contexts", "_load_rerirova_corpus_context", "get_db_connection_config",
    "output_json", "init_postgresql", "_find_chunk_page_info", "split_text", "longest_common_substring", "tokenize",
    "determine_graphrag_search_mode", "perform_global_search", "perform_local_search", "perform_drift_search",
    "extract_query_keywords", "find_keyword_matches",
    "get_db_pool_manager", "init_global_db_pool", "get_global_postgresql", "get_pool_connection",
    "return_pool_connection",
    "process_document", "copy_to_rag_docs_path", "get_processing_status", "update_doc_status",
    "process_document_deprecated",
]

def test_surface_has_the_listed_classes_and_functions(docmill):
    assert len(CLASSES) == 18 and len(FUNCTIONS) == 53 and len(set(CLASSES + FUNCTIONS)) == 71
    missing = {n for n in CLASSES + FUNCTIONS if not hasattr(docmill, n)}
    assert not missing, f"not registered: {sorted(missing)}"
    for name in CLASSES:
        assert isinstance(getattr(docmill, name), type), name
    for name in FUNCTIONS:
        value = getattr(docmill, name)
        assert callable(value) and not isinstance(value, type), name


class DictKind(dict):
    pass


class StrKind(str):
    pass


def processor():
    import plugins.rag.docmill as module
    return module.DocumentProcessor()


# (owner, callable name, positional arguments, keyword arguments, refused parameter, kind received)
REFUSALS = [
    (None, "get_local_model_path", (b"nlpai-lab/KURE-v1",), {}, "model_name", "bytes"),
    (None, "get_local_model_path", (StrKind("x"),), {}, "model_name", "StrKind"),
    (None, "get_local_model_path", ("x",), {"cache_dir": 3}, "cache_dir", "int"),
    (None, "get_rerirova_storage_base", (DictKind(),), {}, "settings", "DictKind"),
    (None, "get_rerirova_output_root", ({},), {"user_id": 7}, "user_id", "int"),
    (None, "resolve_active_ai_model", (collections.OrderedDict(),), {}, "settings", "OrderedDict"),
    (processor, "_generate_file_id", (b"/tmp/a.txt",), {}, "file_path", "bytes"),
    (processor, "_create_embedding", (["text"],), {}, "text", "list"),
    (processor, "_create_enhanced_embedding", ("t",), {"metadata": DictKind()}, "metadata", "DictKind"),
    (processor, "_normalize_query_for_cache", (5,), {}, "query", "int"),
    (processor, "_calculate_question_similarity", ("q", None), {}, "question", "NoneType"),
    (processor, "calculate_relevance_score", ("q", 1.5), {}, "document", "float"),
    (processor, "calculate_exact_match_score", (("a",), ["b"]), {}, "query_keywords", "tuple"),
    (processor, "search", (42,), {}, "query", "int"),
    (processor, "search", (["two", "words"],), {}, "query", "list"),
    (processor, "search", ("q",), {"rag_search_scope": None}, "rag_search_scope", "NoneType"),
    (processor, "search", ("q",), {"filters": DictKind()}, "filters", "DictKind"),
    (processor, "_create_embedding_async", (b"t",), {}, "text", "bytes"),
    (processor, "add_documents", ([],), {"user_id": 7}, "user_id", "int"),
    (processor, "add_documents", ([],), {"base_path": b"/docs"}, "base_path", "bytes"),
    (processor, "add_documents", ([],), {"temp_settings": DictKind()}, "temp_settings", "DictKind"),
    (processor, "_convert_single_page_to_documents", ([], "/a.pdf", None, {}), {}, "page_result", "list"),
    (processor, "_convert_durivov_to_documents", ({}, "/a.pdf", None, {}), {}, "durivov_results", "dict"),
    (processor, "clean_metadata_for_postgresql", (None,), {}, "metadata_dict", "NoneType"),
]


@pytest.mark.parametrize("owner,name,args,kwargs,param,received", REFUSALS,
                         ids=[f"{r[1]}-{r[4]}-{r[5]}" for r in REFUSALS])
def test_declared_types_are_refused_before_the_body(docmill, owner, name, args, kwargs, param, received):
    target = owner() if owner else docmill
    fn = getattr(target, name, None)
    if fn is None:
        pytest.skip(f"{name} is not registered yet")
    with pytest.raises(TypeError) as info:
        result = fn(*args, **kwargs)
        if asyncio.iscoroutine(result) or hasattr(result, "__await__"):
            asyncio.run(result)
    text = str(info.value)
    assert param in text and received in text, text


def test_declared_types_pass_the_values_they_name(docmill, tmp_path):
    # An empty default admits None, and Optional[str] admits None; the body runs.
    with pytest.raises(FileNotFoundError):
        docmill.get_local_model_path("org/absent", cache_dir=None, offline_mode=True)
    assert str(docmill.get_rerirova_output_root({}, None))
    assert isinstance(processor()._generate_file_id(str(tmp_path / "a.txt")), str)


class PathText(str):
    """A str subclass: Python's own file and text functions take it as str."""


def test_text_arguments_take_str_subclasses_and_refuse_what_has_no_utf8_form(docmill, tmp_path):
    path = tmp_path / "note.txt"
    path.write_text("스마트팜 수경재배 노트. Solar batteries.\n", encoding="utf-8")
    processor = docmill.DocumentProcessor()
    assert processor.extract_text(PathText(str(path))) == processor.extract_text(str(path))
    assert docmill.split_text(PathText("한 문장. Two words.")) == docmill.split_text("한 문장. Two words.")
    # A lone surrogate has no UTF-8 form: the error str.encode() raises, never a
    # cast failure of the binding layer.
    for call in [lambda: docmill.split_text("a\ud800b"), lambda: docmill.split_text("text", file_ext="\udcff")]:
        with pytest.raises(UnicodeEncodeError):
            call()
    # The pool manager is the process's one instance and keeps the settings it
    # was made with, so it is made in a child interpreter, never in this one.
    child = subprocess.run([sys.executable, "-c", textwrap.dedent("""
        import plugins.rag.docmill as docmill
        manager = docmill.DBPoolManager()
        for name, error in [("\\ud800", UnicodeEncodeError), (b"default", TypeError)]:
            try:
                manager.get_or_create_pool(name)
            except error as e:
                print(type(e).__name__, e)
        """)], capture_output=True, text=True, env=dict(os.environ, HOME=str(tmp_path)), timeout=120)
    lines = [line for line in child.stdout.splitlines() if not line.startswith("[")]  # log lines aside
    assert len(lines) == 2 and lines[0].startswith("UnicodeEncodeError"), child.stdout + child.stderr
    assert lines[1] == "TypeError argument 'pool_name' must be str, not bytes"
