"""get_rag_settings: defaults, sources, profiles and conversions."""
import os

import pytest

import plugins.rag.docmill as docmill

EXPECTED_ORDER = [
    "chunk_size", "chunk_overlap", "top_k", "force_cpu", "user_id", "rag_docs_path", "process_text_only",
    "embedding_model", "image_embedding_model", "semantic_chunker", "detect_column_type", "semantic_chunker_model",
    "rag_mode", "pdf_backend", "chunking_strategy", "keyword_precision_threshold", "semantic_relevance_threshold",
    "content_quality_threshold", "recency_threshold", "use_enhanced_embedding", "enhanced_embedding_strategy",
    "large_context_chunking", "force_pdf_conversion", "keyword_precision_weight", "semantic_relevance_weight",
    "content_quality_weight", "recency_weight", "ai_provider", "ai_model", "active_ai_model", "vllm_model",
    "openai_model", "anthropic_model", "gemini_model", "enable_graphrag", "search_mode", "graphrag_mode",
    "graphrag_chunk_size", "graphrag_chunk_overlap", "graphrag_entity_types", "graphrag_max_gleanings",
    "graphrag_community_detection", "enable_rerirova", "rerirova_mode", "rerirova_chunk_size",
    "rerirova_chunk_overlap", "rerirova_retry_limit", "rerirova_output_dir", "use_durivov", "durivov_path",
    "vllm_api_base", "ollama_proxy", "durivov_chunking_strategy", "durivov_max_workers", "durivov_timeout",
    "add_page_description", "generate_image_embeddings",
]


def test_defaults_with_no_sources(temp_home):
    s = docmill.get_rag_settings()
    assert list(s) == EXPECTED_ORDER
    docs = os.path.join(str(temp_home), ".morvo", "rag_docs")
    expected = {
        "chunk_size": 1000, "chunk_overlap": 200, "top_k": 3, "force_cpu": False, "user_id": "",
        "rag_docs_path": docs, "process_text_only": False, "embedding_model": "nlpai-lab/KURE-v1",
        "semantic_chunker": False, "detect_column_type": False,
        "semantic_chunker_model": "snunlp/KR-SBERT-V40K-klueNLI-augSTS", "rag_mode": "fast",
        "pdf_backend": "pymupdf", "chunking_strategy": "default", "keyword_precision_threshold": 0.1,
        "semantic_relevance_threshold": 0.15, "content_quality_threshold": 0.3, "recency_threshold": 0.0,
        "use_enhanced_embedding": False, "enhanced_embedding_strategy": "questions",
        "large_context_chunking": "no", "force_pdf_conversion": False, "keyword_precision_weight": "0.35",
        "semantic_relevance_weight": "0.35", "content_quality_weight": "0.2", "recency_weight": "0.1",
        "ai_provider": "ollama", "ai_model": "pelduran:latest", "active_ai_model": "pelduran:latest",
        "vllm_model": None, "openai_model": "", "anthropic_model": "", "gemini_model": "",
        "enable_graphrag": False, "search_mode": "vector", "graphrag_mode": "hybrid", "graphrag_chunk_size": 1200,
        "graphrag_chunk_overlap": 100, "graphrag_entity_types": "organization,person,geo,technology,product",
        "graphrag_max_gleanings": 1, "graphrag_community_detection": True, "enable_rerirova": True,
        "rerirova_mode": "async", "rerirova_chunk_size": 1800, "rerirova_chunk_overlap": 120,
        "rerirova_retry_limit": 2, "rerirova_output_dir": os.path.join(docs, "shared", ".extracts", "rerirova"),
        "use_durivov": None, "durivov_path": None, "vllm_api_base": None, "ollama_proxy": None,
        "durivov_chunking_strategy": "page", "durivov_max_workers": "1", "durivov_timeout": "600",
        "add_page_description": "no", "generate_image_embeddings": "yes",
    }
    for key, value in expected.items():
        assert s[key] == value, key
        assert type(s[key]) is type(value), key
    assert isinstance(s["image_embedding_model"], str) and s["image_embedding_model"]


def test_each_call_returns_a_new_record():
    a = docmill.get_rag_settings()
    a["chunk_size"] = 5
    b = docmill.get_rag_settings()
    assert a is not b and b["chunk_size"] == 1000


# (environment, expected subset)
PROFILE_CASES = [
    ({"RAG_MODE": "normal"}, {"chunking_strategy": "page", "use_enhanced_embedding": False}),
    ({"RAG_MODE": "normal", "RAG_CHUNKING_STRATEGY": "semantic"},
     {"chunking_strategy": "semantic", "semantic_chunker": True}),
    ({"RAG_MODE": "rich"}, {"chunking_strategy": "page", "use_enhanced_embedding": True,
                            "enhanced_embedding_strategy": "hybrid"}),
    ({"RAG_MODE": "ocr", "RAG_PROCESS_TEXT_ONLY": "false", "RAG_GENERATE_IMAGE_EMBEDDINGS": "yes"},
     {"process_text_only": True, "generate_image_embeddings": "no", "chunking_strategy": "page",
      "enhanced_embedding_strategy": "hybrid"}),
    ({"RAG_MODE": "intelligence", "RAG_PROCESS_TEXT_ONLY": "false", "RAG_GENERATE_IMAGE_EMBEDDINGS": "yes"},
     {"process_text_only": True, "generate_image_embeddings": "no", "chunking_strategy": "page",
      "enhanced_embedding_strategy": "hybrid"}),
    ({"RAG_MODE": "fast", "USE_ENHANCED_EMBEDDING": "true"}, {"use_enhanced_embedding": False}),
    ({"RAG_MODE": "normal", "USE_ENHANCED_EMBEDDING": "true"}, {"use_enhanced_embedding": False}),
    ({"RAG_MODE": "Rich"}, {"rag_mode": "Rich", "chunking_strategy": "default", "use_enhanced_embedding": True}),
    ({"RAG_MODE": "rich", "ENHANCED_EMBEDDING_STRATEGY": "keywords"}, {"enhanced_embedding_strategy": "keywords"}),
    ({"RAG_MODE": " fast"}, {"use_enhanced_embedding": True}),
    ({"RAG_CHUNKING_STRATEGY": "semantic"}, {"semantic_chunker": True}),
]


@pytest.mark.parametrize("env,expected", PROFILE_CASES)
def test_profiles(monkeypatch, env, expected):
    for k, v in env.items():
        monkeypatch.setenv(k, v)
    s = docmill.get_rag_settings()
    for key, value in expected.items():
        assert s[key] == value, key


# (variable, value, key, expected)
CONVERSION_CASES = [
    ("RAG_FORCE_CPU", "True", "force_cpu", False),
    ("RAG_FORCE_CPU", "1", "force_cpu", False),
    ("RAG_FORCE_CPU", "yes", "force_cpu", True),
    ("RAG_DETECT_COLUMN_TYPE", "true", "detect_column_type", True),
    ("RAG_ENABLE_RERIROVA", "ASYNC", "enable_rerirova", True),
    ("RAG_ENABLE_RERIROVA", "On", "enable_rerirova", True),
    ("RAG_ENABLE_RERIROVA", "off", "enable_rerirova", False),
    ("RAG_GRAPHRAG_COMMUNITY_DETECTION", "yes", "graphrag_community_detection", False),
    ("RAG_GRAPHRAG_COMMUNITY_DETECTION", "TRUE", "graphrag_community_detection", True),
    ("RAG_FORCE_PDF_CONVERSION", "false", "force_pdf_conversion", "false"),
    ("RAG_SEARCH_MODE", "  Graph\t", "search_mode", "vector+rerirova"),
    ("RAG_SEARCH_MODE", "keyword", "search_mode", "vector"),
    ("RAG_CHUNK_SIZE", " 512 ", "chunk_size", 512),
    ("RAG_CHUNK_SIZE", "-7", "chunk_size", -7),
    ("RAG_CONTENT_QUALITY_THRESHOLD", " 1e-1 ", "content_quality_threshold", 0.1),
    ("RAG_KEYWORD_PRECISION_WEIGHT", "abc", "keyword_precision_weight", "abc"),
    ("RAG_DURIVOV_TIMEOUT", "x", "durivov_timeout", "x"),
    ("RAG_IMAGE_EMBEDDING_MODEL", "org/clip", "image_embedding_model", "org/clip"),
    ("VLLM_MODEL", "", "vllm_model", ""),
]


@pytest.mark.parametrize("name,value,key,expected", CONVERSION_CASES)
def test_conversions(monkeypatch, name, value, key, expected):
    monkeypatch.setenv(name, value)
    s = docmill.get_rag_settings()
    assert s[key] == expected
    assert type(s[key]) is type(expected)


@pytest.mark.parametrize("name,value", [
    ("RAG_CHUNK_SIZE", "abc"), ("RAG_CHUNK_SIZE", ""), ("RAG_CHUNK_SIZE", "12.5"),
    ("RAG_TOP_K", "3 4"), ("RAG_RECENCY_THRESHOLD", "zero"), ("RAG_GRAPHRAG_MAX_GLEANINGS", ""),
])
def test_number_keys_fail_the_call(monkeypatch, name, value):
    monkeypatch.setenv(name, value)
    with pytest.raises(ValueError):
        docmill.get_rag_settings()


def test_file_beats_environment(monkeypatch, write_conf):
    monkeypatch.setenv("RAG_TOP_K", "9")
    write_conf('export RAG_TOP_K="5"\n')
    assert docmill.get_rag_settings()["top_k"] == 5
    assert os.environ["RAG_TOP_K"] == "5"  # the file reached os.environ too


def test_file_only_names(monkeypatch, write_conf):
    monkeypatch.setenv("USE_LLM", "openai")
    assert docmill.get_rag_settings()["ai_provider"] == "ollama"
    write_conf('export USE_LLM="openai"\n')
    s = docmill.get_rag_settings()
    # The working map always holds ai_model (the OLLAMA_MODEL default), the third candidate.
    assert s["ai_provider"] == "openai" and s["ai_model"] == "pelduran:latest" == s["active_ai_model"]
    monkeypatch.setenv("OPENAI_MODEL", "gpt-env")
    assert docmill.get_rag_settings()["ai_model"] == "gpt-env"
    write_conf('export USE_LLM="openai"\nexport OPENAI_MODEL="gpt-file"\n')
    assert docmill.get_rag_settings()["ai_model"] == "gpt-file"


def test_single_quotes_differ_between_the_two_readers(write_conf):
    # The builder strips only double quotes for file-only names; the loader strips both.
    write_conf("export USE_LLM='openai'\nexport RAG_USER_ID='kim'\n")
    s = docmill.get_rag_settings()
    assert s["ai_provider"] == "'openai'"
    assert s["ai_model"] == "pelduran:latest"
    assert s["user_id"] == "kim"


def test_missing_equals_ends_the_file_step_only(write_conf, capfd):
    write_conf('export OPENAI_MODEL="gpt-a"\nexport BROKEN\nexport GEMINI_MODEL="g"\nexport RAG_TOP_K="7"\n')
    s = docmill.get_rag_settings()
    out = capfd.readouterr().out
    assert out.count("INFO: Error reading config file: ") == 1
    assert s["openai_model"] == "gpt-a"
    assert s["gemini_model"] == ""  # later file-only lines are not read
    assert s["top_k"] == 7          # environment names still arrive through the loader


def test_blank_before_equals_sets_only_through_the_file_step(monkeypatch, write_conf):
    write_conf('export RAG_USER_ID ="lee"\n')
    assert docmill.get_rag_settings()["user_id"] == "lee"
    monkeypatch.setenv("RAG_USER_ID", "park")
    assert docmill.get_rag_settings()["user_id"] == "park"


def test_bom_crlf_and_lone_cr(write_conf):
    write_conf(b'\xef\xbb\xbfexport RAG_TOP_K="4"\r\nexport RAG_CHUNK_SIZE="300"\rexport OPENAI_MODEL="m"\r\n')
    s = docmill.get_rag_settings()
    assert s["top_k"] == 3          # the byte-order mark spoils the first line
    assert s["chunk_size"] == 300
    assert s["openai_model"] == "m"


def test_invalid_utf8_file_is_reported_and_skipped(write_conf, capfd):
    write_conf(b'export RAG_TOP_K="4"\nexport OPENAI_MODEL="\xff"\n')
    s = docmill.get_rag_settings()
    out = capfd.readouterr().out
    assert "Config loading error: 'utf-8' codec can't decode byte 0xff" in out
    assert "Error reading config file: 'utf-8' codec can't decode byte 0xff" in out
    assert s["openai_model"] == ""


def test_docs_path_with_tilde_and_user(monkeypatch, temp_home):
    monkeypatch.setenv("RAG_DOCS_PATH", "~/docs//x/")
    monkeypatch.setenv("RAG_USER_ID", "kim")
    s = docmill.get_rag_settings()
    assert s["rag_docs_path"] == "~/docs//x/"
    assert s["user_id"] == "kim"
    assert s["rerirova_output_dir"] == f"{temp_home}/docs/x/kim/.extracts/rerirova"


@pytest.mark.parametrize("user", ["..", "a/../b", "/etc"])
def test_unsafe_user_id_leaves_output_dir_empty(monkeypatch, capfd, user):
    monkeypatch.setenv("RAG_USER_ID", user)
    s = docmill.get_rag_settings()
    assert s["rerirova_output_dir"] == ""
    assert s["user_id"] == user
    assert "rerirova_output_dir" in capfd.readouterr().out


def test_active_model_from_provider_keys(write_conf, monkeypatch):
    write_conf('export USE_LLM="vllm"\n')
    monkeypatch.setenv("VLLM_MODEL", "my-vllm")
    s = docmill.get_rag_settings()
    assert s["vllm_model"] == "my-vllm" and s["ai_model"] == "my-vllm"
