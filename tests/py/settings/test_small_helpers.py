"""Search-mode normalisation, active model name, process label, graph artifact folders."""
import pathlib
import threading

import pytest

import plugins.rag.docmill as docmill


@pytest.mark.parametrize("value,expected", [
    ("graph", "vector+rerirova"), (" HyBrId\n", "vector+rerirova"), ("\tRERIROVA ", "vector+rerirova"),
    ("Vector+Rerirova", "vector+rerirova"), (" VECTOR ", "vector"), (None, "vector"), ("", "vector"),
    ("   ", "vector"), (False, "vector"), (0, "vector"), (1, "vector"), ("keyword", "vector"),
    ("vector+graph", "vector"), ("vector + rerirova", "vector"), ([], "vector"), (["graph"], "vector"),
])
def test_normalize_rag_search_mode(value, expected):
    assert docmill.normalize_rag_search_mode(value) == expected


@pytest.mark.parametrize("settings,env,expected", [
    ({}, {}, "pelduran:latest"),
    ({"ai_provider": "VLLM"}, {}, "pelduran-v2"),
    ({"ai_provider": "anthropic"}, {}, "claude-3-sonnet-20240229"),
    ({"ai_provider": "gemini"}, {}, "gemini-1.5-pro"),
    ({"ai_provider": "openai"}, {}, "gpt-4"),
    ({"ai_provider": "openai", "openai_model": "k", "ai_model": "a"}, {"OPENAI_MODEL": "e"}, "k"),
    ({"ai_provider": "openai", "openai_model": "", "ai_model": "a"}, {"OPENAI_MODEL": "e"}, "e"),
    ({"ai_provider": "openai", "openai_model": "", "ai_model": "a"}, {}, "a"),
    ({"ai_provider": "", "ai_model": "a"}, {"USE_LLM": "openai"}, "a"),
    ({"ai_provider": ""}, {"USE_LLM": "openai", "OLLAMA_MODEL": "o"}, "o"),
    ({}, {"USE_LLM": "Gemini"}, "gemini-1.5-pro"),
    ({"ai_provider": " openai"}, {"OPENAI_MODEL": "e"}, "pelduran:latest"),
    ({"ai_provider": "ollama", "ai_model": "mine"}, {"OLLAMA_MODEL": "env"}, "mine"),
    ({"ai_provider": "ollama", "ai_model": ""}, {"OLLAMA_MODEL": "env"}, "env"),
    ({"ai_provider": None, "ai_model": "x"}, {}, "x"),
    ({"ai_provider": "openai", "openai_model": 0, "ai_model": "a"}, {}, "a"),
])
def test_resolve_active_ai_model(monkeypatch, settings, env, expected):
    for k, v in env.items():
        monkeypatch.setenv(k, v)
    assert docmill.resolve_active_ai_model(settings) == expected


@pytest.mark.parametrize("settings", [None, "openai", ["ai_provider"], {"ai_provider": "openai", "openai_model": 5}])
def test_resolve_active_ai_model_type_errors(settings):
    with pytest.raises(TypeError):
        docmill.resolve_active_ai_model(settings)


@pytest.mark.parametrize("env,thread,expected", [
    ({"MORVO_MAIN_PROCESS": "1", "WORKER_TYPE": "search"}, "search", "메인 프로세스"),
    ({"MORVO_MAIN_PROCESS": "true"}, "x", "🔧 RAG 워커"),
    ({"WORKER_TYPE": "search"}, "x", "🔍 검색 워커"),
    ({"WORKER_TYPE": "embedding"}, "x", "📝 임베딩 워커"),
    ({"WORKER_TYPE": "processing"}, "x", "⚙️ 처리 워커"),
    ({"WORKER_TYPE": "Search"}, "x", "🔧 Search 워커"),
    ({"WORKER_TYPE": "unknown"}, "SearchRAG-1", "🔍 검색 워커"),
    ({"WORKER_TYPE": ""}, "my-Embedding-thread", "📝 임베딩 워커"),
    ({}, "Processing", "⚙️ 처리 워커"),
    ({}, "rag-pool", "🔧 RAG 워커"),
    ({}, "worker", "🔧 RAG 워커"),
])
def test_process_identifier(monkeypatch, env, thread, expected):
    for k, v in env.items():
        monkeypatch.setenv(k, v)
    result = []
    t = threading.Thread(target=lambda: result.append(docmill.get_process_identifier()), name=thread)
    t.start()
    t.join()
    assert result == [expected]


@pytest.mark.parametrize("argv0,expected", [
    ("/opt/morvo-rag/server.py", "🔧 RAG 서비스"), ("docmill", "🔧 문서처리 워커"), ("DOCMILL", "🔧 RAG 워커"),
])
def test_process_identifier_from_argv(monkeypatch, argv0, expected):
    import sys
    monkeypatch.setattr(sys, "argv", [argv0])
    assert docmill.get_process_identifier() == expected
    monkeypatch.setattr(sys, "argv", [])
    assert docmill.get_process_identifier() == "🔧 RAG 워커"


def test_output_root_defaults_and_choice(temp_home, monkeypatch):
    home = str(temp_home)
    root = docmill.get_rerirova_output_root({})
    assert isinstance(root, pathlib.Path)
    assert str(root) == f"{home}/.morvo/rag_docs/shared/.extracts/rerirova"
    monkeypatch.setenv("RAG_USER_ID", "env-user")
    settings = {"user_id": "set-user", "rag_docs_path": "docs//a/./b/"}
    assert str(docmill.get_rerirova_output_root(settings, user_id=" arg ")) == "docs/a/b/arg/.extracts/rerirova"
    assert str(docmill.get_rerirova_output_root(settings, "")) == "docs/a/b/set-user/.extracts/rerirova"
    assert str(docmill.get_rerirova_output_root({"user_id": "  "}, None)).endswith("/shared/.extracts/rerirova")
    assert str(docmill.get_rerirova_output_root({"user_id": 7})).endswith("/7/.extracts/rerirova")
    assert str(docmill.get_rerirova_output_root({}, "a/b")).endswith("/a/b/.extracts/rerirova")
    assert str(docmill.get_rerirova_storage_base({"rag_docs_path": "~/x/"})) == f"{home}/x"
    monkeypatch.setenv("RAG_DOCS_PATH", "/srv/docs")
    assert str(docmill.get_rerirova_storage_base({"rag_docs_path": ""})) == "/srv/docs"
    assert not (temp_home / ".morvo" / "rag_docs").exists()


@pytest.mark.parametrize("user", ["..", "a/../b", "/abs", "../x", "a\0b"])
def test_output_root_refuses_unsafe_user(user):
    with pytest.raises(ValueError):
        docmill.get_rerirova_output_root({}, user)


@pytest.mark.parametrize("args", [(None,), ("x",), ({}, 5), ({}, b"x")])
def test_output_root_type_errors(args):
    with pytest.raises(TypeError):
        docmill.get_rerirova_output_root(*args)
