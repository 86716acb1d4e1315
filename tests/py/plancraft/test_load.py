"""The report module's load, each case in a fresh interpreter with its own
project root (links to the build) and HOME."""
import json
import os

ENV_LINE_FOUND = "[DEBUG] plancraft: .env 파일 로드됨: "
ENV_LINE_MISSING = "[DEBUG] plancraft: .env 파일 없음: "
ENV_LINE_FAILED = "[DEBUG] plancraft: .env 로드 실패: "

DEFINITIONS = ["load_env_file", "BaseServiceClient", "RAGServiceClient", "WebSearchServiceClient", "_setup_logger",
               "DependencyAnalyzer", "SectionConfig", "DocumentParser", "ZodOvizConfig", "ZodOvizError",
               "ChartGenerationError", "DocumentGenerationError", "CacheManager", "WebSearchService",
               "ZodOvizDocument", "ZodOvizContentGenerator", "UsageTracker"]


def last_json(proc):
    return json.loads(proc.stdout.strip().splitlines()[-1])


def test_definitions_in_order_with_module_docs_and_bases(plancraft_child):
    proc = plancraft_child("""
        import json, dataclasses, inspect
        import services.report.plancraft as p
        names = [n for n in p.__dict__ if n in %r]
        info = {n: [getattr(p, n).__module__, getattr(p, n).__doc__,
                    [b.__name__ for b in getattr(p, n).__bases__] if inspect.isclass(getattr(p, n)) else None]
                for n in names}
        print(json.dumps({"names": names, "info": info, "doc": p.__doc__,
                          "dataclass": dataclasses.is_dataclass(p.SectionConfig),
                          "windows": p.IS_WINDOWS, "plugin": p.parallel_search_unix.__module__,
                          "logger": [p.logger.name, p.logger.handlers, p.logger.level],
                          "current_dir": p.current_dir, "root_dir": p.root_dir}, ensure_ascii=False))
    """ % (DEFINITIONS,))
    out = last_json(proc)
    assert out["names"] == DEFINITIONS
    assert all(v[0] == "services.report.plancraft" for v in out["info"].values())
    assert out["info"]["load_env_file"][1] == "프로젝트 루트의 .env 파일을 로드"
    assert out["info"]["ZodOvizContentGenerator"][1:] == ["보고서 생성 기능 클래스", ["ZodOvizDocument"]]
    assert out["info"]["ChartGenerationError"][2] == ["ZodOvizError"]
    assert out["info"]["ZodOvizError"][2] == ["Exception"]
    assert out["info"]["RAGServiceClient"][1:] == ["RAG 서비스 클라이언트 (5600포트)", ["BaseServiceClient"]]
    assert out["doc"] == "\n문서 작성 도구\nutils 패키지의 기능을 활용하여 문서 생성을 지원하는 모듈\n"
    assert out["dataclass"] is True and out["windows"] is False
    assert out["plugin"] == "plugins.websearch.web_search"
    assert out["logger"] == ["plancraft", [], 0]
    assert out["current_dir"].endswith(os.path.join("root", "services", "report"))
    assert out["root_dir"] == os.path.dirname(os.path.dirname(out["current_dir"]))


def test_search_path_table(plancraft_child, project_root):
    report = os.path.join(project_root, "services", "report")
    code = """
        import json, sys
        sys.path[:] = %r + [p for p in sys.path if %r or p != %r]
        before = list(sys.path)
        import services.report.plancraft as p
        print(json.dumps({"before": before, "after": sys.path}))
    """
    # Neither entry present (the root reached as "root/." only): root first, then the module folder.
    out = last_json(plancraft_child(code % ([project_root + "/."], False, project_root)))
    assert out["after"][:2] == [project_root, report]
    assert out["after"][2:2 + len(out["before"])] == out["before"]
    # Root already present elsewhere: kept where it is, not doubled; module folder in front.
    out = last_json(plancraft_child(code % (["/elsewhere"], True, project_root)))
    assert out["after"][0] == report
    assert out["after"].count(project_root) == 1
    assert out["after"].index(project_root) == out["before"].index(project_root) + 1
    # A trailing separator does not count as the same entry.
    out = last_json(plancraft_child(code % ([report + "/", project_root + "/"], False, project_root)))
    assert out["after"][:2] == [project_root, report]
    assert report + "/" in out["after"]


ENV_TABLE = [
    # (file bytes, expected variables, expected line kind)
    (b"A1=one\n# B1=comment\n   # C1=indented\nno equals here\n\nD1 = two = three \n", {"A1": "one", "D1": "two = three"},
     "found"),
    (b"E1=\"quoted\"\nE1=later\nexport F1=x\nG1=\n", {"E1": "later", "export F1": "x", "G1": ""}, "found"),
    (b"\xef\xbb\xbfH1=bom\nI1=after\n", {"\ufeffH1": "bom", "I1": "after"}, "found"),
    (b"J1=crlf\r\nK1=cr\rL1=lf\n", {"J1": "crlf", "K1": "cr", "L1": "lf"}, "found"),
    (b"M1=first\n=bad\nN1=never\n", {"M1": "first"}, "failed"),
    (b"O1=\xff\xfe\n", {}, "failed"),
    (b"", {}, "found"),
]


def test_env_file_table(plancraft_child, project_root):
    names = sorted({n for _, expected, _ in ENV_TABLE for n in expected} | {"N1", "O1"})
    code = """
        import json, os
        import services.report.plancraft as p
        print(json.dumps({n: os.environ.get(n) for n in %r}))
    """ % (names,)
    env_path = os.path.join(project_root, ".env")
    for content, expected, kind in ENV_TABLE:
        with open(env_path, "wb") as f:
            f.write(content)
        proc = plancraft_child(code)
        lines = proc.stdout.splitlines()
        env_lines = [line for line in lines if line.startswith("[DEBUG] plancraft: .env")]
        assert len(env_lines) == 1, (content, proc.stdout)
        if kind == "found":
            assert env_lines[0] == ENV_LINE_FOUND + env_path
        else:
            assert env_lines[0].startswith(ENV_LINE_FAILED), env_lines
        got = {k: v for k, v in last_json(proc).items() if v is not None}
        assert got == expected, content
    # The failure line carries the error's text.
    with open(env_path, "wb") as f:
        f.write(b"\xff")
    assert "can't decode byte 0xff" in plancraft_child(code).stdout


def test_env_missing_and_folder(plancraft_child, project_root):
    env_path = os.path.join(project_root, ".env")
    proc = plancraft_child("import services.report.plancraft")
    assert proc.stdout.splitlines()[0] == ENV_LINE_MISSING + env_path
    os.mkdir(env_path)
    proc = plancraft_child("import services.report.plancraft")
    assert proc.stdout.splitlines()[0] == ENV_LINE_FAILED + "[Errno 21] Is a directory: '%s'" % env_path


def test_env_against_user_configuration(plancraft_child, project_root, temp_home):
    with open(os.path.join(project_root, ".env"), "w") as f:
        f.write("SHARED_NAME=from-env\nONLY_ENV=e\n")
    conf = temp_home / ".morvo" / "morvo.conf"
    conf.parent.mkdir(parents=True)
    conf.write_text('export SHARED_NAME="from-conf"\n')
    code = """
        import os, json
        %s
        import services.report.plancraft
        print(json.dumps([os.environ["SHARED_NAME"], os.environ["ONLY_ENV"]]))
    """
    # docmill loaded by the report load: the user configuration wins.
    assert last_json(plancraft_child(code % "")) == ["from-conf", "e"]
    # docmill loaded earlier by the host: the .env value stands.
    assert last_json(plancraft_child(code % "import plugins.rag.docmill")) == ["from-env", "e"]


def test_second_import_is_the_same_module(plancraft_child):
    proc = plancraft_child("""
        import importlib, sys
        import services.report.plancraft as a
        b = importlib.import_module("services.report.plancraft")
        importlib.reload(a)
        print(a is b)
    """)
    assert proc.stdout.count("[DEBUG] plancraft: .env") == 1
    assert proc.stdout.splitlines()[-1] == "True"


def test_import_under_second_name_is_refused(plancraft_child, project_root):
    proc = plancraft_child("""
        import sys
        import services.report.plancraft
        sys.path.insert(0, %r)
        try:
            import report.plancraft
        except RuntimeError as e:
            print("refused:", e)
    """ % os.path.join(project_root, "services"))
    assert proc.stdout.splitlines()[-1] == (
        "refused: Module 'plancraft' has already been imported. Re-initialisation is not supported.")


def test_missing_web_search_plugin_two_attempts(plancraft_child, project_root):
    code = """
        import sys
        attempts = []
        class Block:
            def find_spec(self, name, path=None, target=None):
                if name == "plugins.websearch.web_search":
                    if not attempts and %s:
                        sys.path.remove(%r)
                    attempts.append(list(sys.path))
                    raise ModuleNotFoundError("No module named %%r" %% name, name=name)
                return None
        sys.meta_path.insert(0, Block())
        try:
            import services.report.plancraft
        except ModuleNotFoundError as e:
            print("failed:", e)
        print(len(attempts), attempts[1].count(%r), attempts[1][-1] == %r)
        print("services.report.plancraft" in sys.modules)
    """
    # The root is on the path at the retry: nothing is appended.
    proc = plancraft_child(code % (False, project_root, project_root, project_root))
    lines = proc.stdout.splitlines()
    assert lines[-3] == "failed: No module named 'plugins.websearch.web_search'"
    assert lines[-2] == "2 1 False"
    assert lines[-1] == "False"
    # The root gone from the path by the retry: appended at the end.
    proc = plancraft_child(code % (True, project_root, project_root, project_root))
    assert proc.stdout.splitlines()[-2] == "2 1 True"


def test_plugin_without_windows_search_fails_at_once(plancraft_child):
    proc = plancraft_child("""
        import plugins.websearch.web_search as w
        del w.parallel_search_windows
        try:
            import services.report.plancraft
        except AttributeError as e:
            print("failed:", e)
    """)
    assert proc.stdout.splitlines()[-1].startswith("failed: module 'plugins.websearch.web_search' has no attribute")


def test_utils_without_search_daum_fails(plancraft_child):
    proc = plancraft_child("""
        import utils
        del utils.search_daum
        try:
            import services.report.plancraft
        except ImportError as e:
            print("failed:", e, e.name)
    """)
    assert proc.stdout.splitlines()[-1].startswith("failed: cannot import name 'search_daum' from 'utils'")
    assert proc.stdout.splitlines()[-1].endswith(" utils")


def test_failed_docmill_import_reruns_the_load(plancraft_child):
    proc = plancraft_child("""
        import sys
        sys.modules["plugins.rag.docmill"] = None
        try:
            import services.report.plancraft
        except ImportError as e:
            print("failed:", type(e).__name__)
        del sys.modules["plugins.rag.docmill"]
        import services.report.plancraft as p
        print("loaded:", p.DocumentProcessor.__name__, p.get_rag_settings.__name__)
    """)
    lines = proc.stdout.splitlines()
    assert lines.count(next(line for line in lines if line.startswith("[DEBUG] plancraft: .env"))) == 2
    assert "failed: ModuleNotFoundError" in lines
    assert lines[-1] == "loaded: DocumentProcessor get_rag_settings"


def test_plotting_back_end_is_agg(plancraft_child):
    proc = plancraft_child("""
        import matplotlib
        import services.report.plancraft as p
        print(matplotlib.get_backend(), p.plt.__name__, p.np.__name__)
    """, env={"MPLBACKEND": "TkAgg"})
    assert proc.stdout.splitlines()[-1].lower() == "agg matplotlib.pyplot numpy"
