"""Project names as users type them, through the report command
(host/services/report_command.py, its stand-ins on ports this test chose) and
through create_business_plan: quotes, backslashes and NUL reach the report as
written; bytes that are not UTF-8 get one line and a non-zero status; long
names still give a folder; names that clean to one folder share it, each
report's output kept in the folder's record; a NUL in the output folder is
refused."""
import json
import os
import re
import subprocess
import sys
import time

import pytest
from fake_llm import FakeLLM
from report_services import RagServiceStandIn, WebSearchServiceStandIn

import report_command
from plancraft.job_doubles import SUMMARY, run
from plancraft.test_report_job_generation import env  # noqa: F401  (the fixture)

ROOT = os.environ.get("DOCMILL_ROOT", os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", "..")))
COMMAND = os.path.join(ROOT, "host", "services", "report_command.py")
FAILURE = {"success": False, "error": "파일 생성에 실패했습니다."}


def folder_form(name):
    """The file-name form of a name (spaces to "_", then only ASCII letters
    and digits, Hangul syllables, "_" and "-" kept)."""
    return re.sub("[^a-zA-Z0-9가-힣_-]", "", name.replace(" ", "_")) or "unnamed_section"


@pytest.fixture
def command(tmp_path):
    """Runs the command for a name (text, or bytes as a shell passes them)
    with HOME in tmp_path, against a model server answering the canned texts
    of that name and the two search stand-ins; `main` runs main() itself in a
    fresh interpreter instead (a NUL cannot travel in a command line)."""
    with FakeLLM() as llm, RagServiceStandIn() as rag, WebSearchServiceStandIn() as web:
        def start(name, main=False):
            if isinstance(name, str):
                _, llm.rules, llm.default_answer = report_command.canned_rules(name)
            env = {k: v for k, v in os.environ.items()
                   if k not in ("ENABLE_PARALLEL_PROCESSING", "MAX_CONCURRENT_SECTIONS")}
            env.update(HOME=str(tmp_path), PYTHONSAFEPATH="1", DOCUMENT_LLM_URL=llm.url,
                       RAG_SERVER_PORT=str(rag.port), WEB_SEARCH_PORT=str(web.port),
                       PYTHONPATH=os.pathsep.join([os.path.join(ROOT, "build", "py"), os.path.join(ROOT, "host"),
                                                   os.path.join(ROOT, "host", "services")]))
            if main:
                code = "import sys, report_command; sys.exit(report_command.main([%r]))" % name
                argv = [sys.executable, "-c", code]
            else:
                argv = [sys.executable, COMMAND, name]
            return subprocess.run(argv, env=env, capture_output=True, timeout=900)
        yield start


def reports(tmp_path):
    return tmp_path / ".morvo" / "reports"


def saved(run_, folder):
    """The document path a successful run printed, checked to be in `folder`."""
    assert run_.returncode == 0, run_.stderr.decode(errors="replace")[-3000:]
    assert b"Traceback" not in run_.stderr
    path = run_.stdout.decode().splitlines()[-1]
    assert os.path.dirname(path) == str(folder) and os.path.getsize(path) > 0
    return path


def pdf_words(path):
    text = subprocess.run(["pdftotext", "-layout", path, "-"], capture_output=True, text=True, timeout=120,
                          check=True).stdout
    return " ".join(text.split())


def outputs(folder):
    return [o["file_path"] for o in json.loads((folder / "000_metadata.json").read_text("utf-8"))["outputs"]]


def test_names_that_clean_alike_share_a_folder_and_keep_each_report(command, tmp_path):
    # Quotes and a backslash reach the report as typed; the name cleans to
    # the folder of the plain name, whose record keeps both reports.
    plain, marked = "그린팜 매니저", '그린팜 "매니저"\\?'
    folder = reports(tmp_path) / "그린팜_매니저"
    assert folder_form(marked) == folder_form(plain) == folder.name
    first = saved(command(plain), folder)
    second = saved(command(marked), folder)
    assert first != second and os.path.exists(first)
    assert marked + " 서비스는" in pdf_words(second)
    assert outputs(folder) == [first, second]


def test_names_with_nothing_to_keep_share_unnamed_section(command, tmp_path):
    folder = reports(tmp_path) / "unnamed_section"
    paths = [saved(command(name), folder) for name in ("/", "..")]
    assert paths[0] != paths[1] and all(os.path.exists(p) for p in paths)
    assert outputs(folder) == paths


@pytest.mark.parametrize("name, kept", [("a" * 300, "a" * 255), ("가" * 90, "가" * 85)])
def test_long_names_give_a_folder_cut_to_what_the_file_system_holds(command, tmp_path, name, kept):
    path = saved(command(name), reports(tmp_path) / kept)
    assert os.path.basename(path).startswith(name[:30] + "_")


def test_a_name_with_nul_through_main(command, tmp_path):
    path = saved(command("그린\0팜", main=True), reports(tmp_path) / "그린팜")
    assert "팜 서비스는" in pdf_words(path)


def test_a_name_that_is_not_utf8_gets_one_line(command, tmp_path):
    result = command(b"\xff\xfe" + "팜".encode() + b"\xc0")
    assert result.returncode != 0 and result.stdout == b""
    lines = result.stderr.decode("utf-8").splitlines()
    assert lines == ["프로젝트 이름에 UTF-8이 아닌 바이트가 있습니다: \\xff\\xfe팜\\xc0"]
    assert not reports(tmp_path).exists()


def test_projects_sharing_an_output_folder_keep_each_others_outputs(env):  # noqa: F811
    other = SUMMARY.replace("스마트 농장", "수직 농장")
    jobs = [(SUMMARY, "20240101_090000"), (other, "20240101_100000"), (SUMMARY, "20240101_110000")]
    results = []
    for summary, stamp in jobs:
        g = env.make(real_writer=False)
        results.append(run(g.create_business_plan(summary, str(env.out), timestamp=stamp)))
    paths = [r["file_path"] for r in results]
    assert all(r["success"] for r in results) and len(set(paths)) == 3
    assert outputs(env.out) == paths
    by_project = [json.loads(open(os.path.join(r["cache_dir"], "000_metadata.json"), encoding="utf-8").read())
                  for r in results]
    assert [o["file_path"] for o in by_project[2]["outputs"]] == [paths[0], paths[2]]
    assert [o["file_path"] for o in by_project[1]["outputs"]] == [paths[1]]


def recorded_so_far(top, attempt):
    """The documents the project's record held before attempt `attempt`: what the last attempt's folder
    recorded, or nothing before the first."""
    return outputs(top / f"attempt{attempt - 1}") if attempt else []


def test_two_reports_of_one_name_in_one_second_keep_both_documents(env, plancraft):  # noqa: F811
    # The file name is stamped to the second by the system's clock (never a
    # held one: names must differ between runs): the later report of the
    # same second takes the next free name instead of replacing the earlier
    # document. On a busy machine two reports may fall in two seconds, which
    # shows nothing; such a pair is tried again in a folder of its own. The
    # project's record keeps every attempt's documents, so an attempt is
    # judged by the entries it added and by those of its own folder.
    core = plancraft._core
    core._hold_clock(time.mktime((2026, 3, 15, 12, 0, 0, 0, 0, -1)))
    try:
        for attempt in range(5):
            out = env.out / f"attempt{attempt}"
            recorded = recorded_so_far(env.out, attempt)
            results = [run(env.make(real_writer=False).create_business_plan(SUMMARY, str(out))) for _ in range(2)]
            paths = [r["file_path"] for r in results]
            assert all(r["success"] for r in results)
            stamps = {re.search(r"_(\d{8}_\d{6})", os.path.basename(p)).group(1) for p in paths}
            if len(stamps) == 1:
                break
        else:
            pytest.skip("every pair of reports fell in two seconds on this machine")
    finally:
        core._hold_clock(None)
    assert paths[1] == paths[0][:-len(".pdf")] + "_2.pdf"
    record = outputs(out)
    assert record[:len(recorded)] == recorded and record[len(recorded):] == paths
    assert [p for p in record if os.path.dirname(p) == str(out)] == paths


def test_a_nul_in_the_output_folder_is_refused(env, tmp_path):  # noqa: F811
    g = env.make(real_writer=False)
    assert run(g.create_business_plan(SUMMARY, str(env.out) + "\0dir")) == FAILURE
    assert not env.out.exists()
    errors = [m for lv, m in g.logger.lines + env.log.lines if lv == "error"]
    assert "오류 발생: output_dir에 NUL 문자가 있습니다: " + str(env.out) + "\\x00dir" in errors
