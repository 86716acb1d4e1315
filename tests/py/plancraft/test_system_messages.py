"""ZodOvizContentGenerator._load_system_message and _extract_user_global_prompt."""
import os

import pytest

from plancraft.log_lines import Lines

HEADING = "\n\n[중요] 사용자가 지정한 다음 형식 규칙을 반드시 준수하세요:\n"


@pytest.fixture
def env(plancraft, tmp_path, monkeypatch):
    """A generator over a config folder and a home folder of the test's own."""
    report = tmp_path / "report"
    (report / "config").mkdir(parents=True)
    home = tmp_path / "home"
    (home / ".morvo").mkdir(parents=True)
    monkeypatch.setattr(plancraft, "current_dir", str(report))
    monkeypatch.setenv("HOME", str(home))
    gen = plancraft.ZodOvizContentGenerator.__new__(plancraft.ZodOvizContentGenerator)
    gen.logger = Lines()

    class Env:
        pass
    e = Env()
    e.gen, e.config, e.conf = gen, report / "config", home / ".morvo" / "morvo.conf"
    (e.config / "section_system_message.txt").write_text("  plain  \n", encoding="utf-8")
    (e.config / "section_system_message_ollama.txt").write_text("\nollama\n", encoding="utf-8")
    return e


@pytest.mark.parametrize("conf,expected", [
    (None, "plain"),
    ('export USE_LLM="ollama"\n', "ollama"),
    ('export USE_LLM="OLLama"\n', "ollama"),
    ("export  \n\tUSE_LLM=\"ollama\"", "ollama"),
    ("export USE_LLM=ollama\n", "plain"),
    ('export USE_LLM=" ollama"\n', "plain"),
    ('export USE_LLM="ollama "\n', "plain"),
    ('export use_llm="ollama"\n', "plain"),
    ('# export USE_LLM="ollama"\nexport USE_LLM="openai"\n', "ollama"),
    ('export USE_LLM="openai"\nexport USE_LLM="ollama"\n', "plain"),
    ('export USE_LLM=""\n', "plain"),
    (b'\xff\xfe export USE_LLM="ollama"', "plain"),
])
def test_ollama_selection(env, conf, expected):
    if conf is not None:
        env.conf.write_bytes(conf if isinstance(conf, bytes) else conf.encode())
    assert env.gen._load_system_message("section") == expected
    assert env.gen.logger.lines == []


def test_variant_fallback_missing_file_and_reload(env):
    env.conf.write_text('export USE_LLM="ollama"\n')
    (env.config / "style_system_message.txt").write_text("style only", encoding="utf-8")
    assert env.gen._load_system_message("style") == "style only"
    assert env.gen.logger.lines == []
    assert env.gen._load_system_message("swot") == ""
    assert env.gen.logger.lines == [
        ("error", "시스템 메시지 파일을 찾을 수 없음: " + os.path.join(str(env.config), "swot_system_message.txt"))]
    env.conf.write_text('export USE_LLM="openai"\n')
    assert env.gen._load_system_message("section") == "plain"


def test_rules_heading_and_failures(env):
    env.gen.executive_summary = "요약\n# prompt: 표는 쓰지 말 것\n#pagebreak: false"
    assert env.gen._load_system_message("section") == "plain" + HEADING + "표는 쓰지 말 것"
    (env.config / "empty_system_message.txt").write_text("", encoding="utf-8")
    assert env.gen._load_system_message("empty") == HEADING + "표는 쓰지 말 것"
    (env.config / "blank_system_message.txt").write_text(" \n\n ", encoding="utf-8")
    env.gen.executive_summary = "요약만"
    assert env.gen._load_system_message("blank") == ""
    assert env.gen.logger.lines == []

    (env.config / "bad_system_message.txt").write_bytes(b"\xff\xfe\xfa")
    assert env.gen._load_system_message("bad") == ""
    assert env.gen.logger.lines[-1][1].startswith("시스템 메시지 로드 실패: ")
    env.gen.executive_summary = 5
    assert env.gen._load_system_message("section") == ""
    assert env.gen.logger.lines[-1][1].startswith("시스템 메시지 로드 실패: ")
    env.gen.executive_summary = ""
    assert env.gen._load_system_message("section") == "plain"

    with pytest.raises(TypeError, match="message_type"):
        env.gen._load_system_message(None)
    with pytest.raises(TypeError, match="executive_summary"):
        env.gen._extract_user_global_prompt(None)


def test_shipped_messages_are_present(plancraft):
    here = os.path.dirname(os.path.abspath(__file__))
    config = os.path.join(here, "..", "..", "..", "services", "report", "config")
    for kind in ("business_info", "competitors", "target_market", "section", "style", "diagram", "swot",
                 "sequence"):
        with open(os.path.join(config, kind + "_system_message.txt"), encoding="utf-8") as f:
            assert f.read().strip()


@pytest.mark.parametrize("summary,expected", [
    ("", ""),
    ("요약", ""),
    ("# prompt: 규칙 1\n규칙 2\n# 다음 지시", "규칙 1\n규칙 2"),
    ("# prompt:\n  규칙\n  # 들여쓴 줄\n끝", "규칙\n  # 들여쓴 줄\n끝"),
    ("#prompt: 규칙", ""),
    ("# Prompt: 규칙", ""),
    ("## prompt: 규칙", "규칙"),
    ("요약 # prompt:", ""),
    ("요약 # prompt:  \n \t", ""),
    ("# prompt: 첫째\n# prompt: 둘째", "첫째"),
    ("앞 문장 # prompt: 바로 뒤\n다음 줄", "바로 뒤\n다음 줄"),
    ("# prompt:\u3000규칙\u00a0\n", "규칙"),
])
def test_extract_user_global_prompt(env, summary, expected):
    assert env.gen._extract_user_global_prompt(summary) == expected
    assert env.gen._extract_user_global_prompt(executive_summary=summary) == expected
