"""Loading the module in a fresh interpreter: the environment, folders and
process-wide values it leaves, and how each failing host binding ends it."""
import json
import os

import pytest

ROOT = os.environ.get("DOCMILL_ROOT", os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", "..")))
HOST = os.path.join(ROOT, "host")
# The staged modules as this run has them, with and without the host stand-ins.
_STAGED = [p for p in os.environ.get("PYTHONPATH", os.path.join(ROOT, "build", "py")).split(os.pathsep)
           if p and os.path.abspath(p) != HOST]
WITH_HOST = os.pathsep.join(_STAGED + [HOST])
WITHOUT_HOST = os.pathsep.join(_STAGED)

PROBE = """
import json, os, sys, warnings
before = len(sys.path)
import plugins.rag.docmill as d
from plugins.rag.docmill import _core
import utils
def sockets():
    out = []
    for fd in os.listdir("/proc/self/fd"):
        try:
            out.append(os.readlink("/proc/self/fd/" + fd))
        except OSError:
            pass
    return [f for f in out if f.startswith("socket:")]
rule = warnings.filters[0]
print("PROBE:" + json.dumps({
    "appended": sys.path[before:],
    "core_dir": os.path.dirname(_core.__file__),
    "hf_home": os.environ.get("HF_HOME"),
    "from_conf": os.environ.get("DOCMILL_T_FROM_CONF"),
    "hf_home_attr": d.hf_home, "cache": d.MODEL_CACHE_DIR,
    "logger_is_singleton": d.Logger() is d.logger,
    "extensions": sorted(d.SUPPORTED_EXTENSIONS), "extensions_kind": type(d.SUPPORTED_EXTENSIONS).__name__,
    "tracking": len(d._connection_tracking),
    "slots": [getattr(d, n) is None for n in ("EMBEDDING_MODEL", "SEMANTIC_MODEL", "IMAGE_EMBEDDING_MODEL")],
    "image_lock": [d.IMAGE_MODEL_LOCK.acquire(False), d.IMAGE_MODEL_LOCK.acquire(False)],
    "constants": [d.RERIROVA_DEFAULT_MODE, d.RERIROVA_DEFAULT_CHUNK_SIZE, d.RERIROVA_DEFAULT_CHUNK_OVERLAP,
                  d.RERIROVA_DEFAULT_RETRY_LIMIT],
    "host_names": all(getattr(d, n) is getattr(utils, n) for n in (
        "getVarVal", "load_config", "extract_from_pdf", "clean_hwp_text", "crop_image",
        "CustomPDFPlumberLoaderForTextAndTable", "AIProvider")) and d.utils is utils,
    "rule": [rule[0], rule[2].__name__, rule[3].pattern if rule[3] else None],
    "sockets": sockets(),
}))
"""


def test_load_prepares_the_process_and_connects_nothing(py_child, temp_home, write_conf):
    write_conf('export HF_HOME="/elsewhere/hub"\nexport DOCMILL_T_FROM_CONF="yes"\n')
    # Both services unreachable: nothing may try them while loading.
    proc = py_child(PROBE, env={"HF_HOME": "/from/env", "DB_PORT": "1", "PYTHONPATH": WITH_HOST})
    lines = [line for line in proc.stdout.splitlines() if line.startswith("PROBE:")]
    assert len(lines) == 1 and proc.stdout.count("\n") == 1, proc.stdout  # loading prints nothing
    got = json.loads(lines[0][len("PROBE:"):])
    morvo = temp_home / ".morvo"
    assert got["hf_home"] == got["hf_home_attr"] == str(morvo / "huggingface")
    assert got["from_conf"] == "yes"
    assert got["cache"] == str(morvo / "models") and (morvo / "models").is_dir() and (morvo / "logs").is_dir()
    assert not (morvo / "huggingface").exists()
    assert got["appended"] == [os.path.join(got["core_dir"], "..", "..", "..")]
    assert os.path.isdir(os.path.join(got["appended"][0], "plugins"))
    assert got["logger_is_singleton"] and got["host_names"]
    assert got["extensions_kind"] == "set" and len(got["extensions"]) == 52
    assert {".md", ".markdown", ".hwpx", ".pdf", ".sql"} <= set(got["extensions"])
    assert not {".png", ".json", ".xml"} & set(got["extensions"])
    assert got["tracking"] == 0 and got["slots"] == [True, True, True]
    assert got["image_lock"] == [True, False]  # a plain lock, not re-entrant
    assert got["constants"] == ["async", 1800, 120, 2]
    assert got["rule"] == ["ignore", "DeprecationWarning", "pkg_resources"]
    assert got["sockets"] == []


LOAD = """
import os, sys
try:
    import plugins.rag.docmill as d
except BaseException as e:
    print("FAILED", type(e).__name__, e)
    print("CONF", os.environ.get("DOCMILL_T_FROM_CONF"))
    sys.exit(3)
print("AIProvider", d.AIProvider)
"""

AI_WARNING = "INFO: WARNING: AIProvider를 찾을 수 없습니다. 향상된 임베딩 기능이 제한될 수 있습니다."

# (case, names removed from the host's utils, utils on the path, error kind, text in the error,
#  configuration copied before the failure)
FAILURES = [
    ("no utils", "", False, "ModuleNotFoundError", "No module named 'utils'", None),
    ("no getVarVal", "getVarVal", True, "ImportError", "cannot import name 'getVarVal'", None),
    ("no load_config", "load_config", True, "ImportError", "cannot import name 'load_config'", None),
    ("no extract_from_doc", "extract_from_doc", True, "AttributeError", "'extract_from_doc'", None),
    ("no crop_image", "crop_image", True, "AttributeError", "'crop_image'", "yes"),
    ("no table-aware PDF loader", "CustomPDFPlumberLoaderForTextAndTable", True, "ImportError",
     "cannot import name 'CustomPDFPlumberLoaderForTextAndTable'", "yes"),
]


@pytest.mark.parametrize("case,without,with_utils,kind,text,conf_copied", FAILURES, ids=[f[0] for f in FAILURES])
def test_a_missing_host_binding_ends_the_load(py_child, temp_home, write_conf, case, without, with_utils, kind,
                                              text, conf_copied):
    write_conf('export DOCMILL_T_FROM_CONF="yes"\n')
    path = WITH_HOST if with_utils else WITHOUT_HOST
    proc = py_child(LOAD, env={"PYTHONPATH": path, "MORVO_UTILS_WITHOUT": without}, check=False)
    assert proc.returncode == 3, proc.stdout + proc.stderr
    failed = proc.stdout.splitlines()[0]
    assert failed.startswith(f"FAILED {kind} ") and text in failed, failed
    assert f"CONF {conf_copied}" in proc.stdout
    # The model cache comes after every one of these steps.
    assert not (temp_home / ".morvo" / "models").exists()


def test_without_ai_provider_the_load_goes_on_with_one_warning(py_child):
    proc = py_child(LOAD, env={"PYTHONPATH": WITH_HOST, "MORVO_UTILS_WITHOUT": "AIProvider"})
    lines = proc.stdout.splitlines()
    assert len(lines) == 2 and lines[0].endswith(AI_WARNING) and lines[1] == "AIProvider None", proc.stdout


def test_log_level_from_the_configuration_governs_the_load_warning(py_child, write_conf):
    write_conf('export LOG_LEVEL="ERROR"\n')
    proc = py_child(LOAD, env={"PYTHONPATH": WITH_HOST, "MORVO_UTILS_WITHOUT": "AIProvider"})
    assert proc.stdout.splitlines() == ["AIProvider None"]


def test_a_file_in_place_of_the_model_cache_ends_the_load(py_child, temp_home):
    (temp_home / ".morvo").mkdir()
    (temp_home / ".morvo" / "models").write_text("not a folder")
    proc = py_child(LOAD, env={"PYTHONPATH": WITH_HOST}, check=False)
    assert proc.returncode == 3 and "Error [Errno 17] File exists" in proc.stdout, proc.stdout + proc.stderr
    # The logger comes later: its folder was not made.
    assert not (temp_home / ".morvo" / "logs").exists()


# The host's utils as a stand-in that notes how the environment looks to a host
# module imported while the module loads (Python's view, the C library's and a
# child process's), then is the host's utils.
RECORDING_UTILS = """
import ctypes, json, os, subprocess
_libc = ctypes.CDLL(None)
_libc.getenv.restype = ctypes.c_char_p
def _views(name):
    c = _libc.getenv(name.encode())
    child = subprocess.run(["/usr/bin/env"], capture_output=True, text=True).stdout.splitlines()
    return {"os.environ": os.environ.get(name), "C": c.decode() if c is not None else None,
            "child": next((l.split("=", 1)[1] for l in child if l.startswith(name + "=")), None)}
SEEN_AT_LOAD = _views("OPENBLAS_NUM_THREADS")
_host = os.path.join(os.environ["HOST_UTILS_DIR"], "utils.py")
exec(compile(open(_host, encoding="utf-8").read(), _host, "exec"))
"""

ENVIRONMENT_PROBE = """
import json
import plugins.rag.docmill
import utils
print("PROBE:" + json.dumps({"load": utils.SEEN_AT_LOAD, "after": utils._views("OPENBLAS_NUM_THREADS")}))
"""

# (the host's own value, what the configuration file exports, what is seen after the load)
BLAS_ENVIRONMENTS = {
    "unset by the host": (None, None, None),
    "set by the host": ("3", None, "3"),
    "exported by the configuration": (None, "8", "8"),
    "set by the host, exported by the configuration": ("3", "8", "8"),
}


@pytest.mark.parametrize("host_value, exported, after", BLAS_ENVIRONMENTS.values(), ids=BLAS_ENVIRONMENTS.keys())
def test_the_load_leaves_the_blas_thread_count_as_the_host_and_configuration_set_it(
        py_child, write_conf, tmp_path, host_value, exported, after):
    stand_in = tmp_path / "recording"
    stand_in.mkdir()
    (stand_in / "utils.py").write_text(RECORDING_UTILS)
    if exported:
        write_conf(f'export OPENBLAS_NUM_THREADS="{exported}"\n')
    env = {"PYTHONPATH": os.pathsep.join([str(stand_in), WITH_HOST]), "HOST_UTILS_DIR": HOST}
    if host_value:
        env["OPENBLAS_NUM_THREADS"] = host_value
    proc = py_child(ENVIRONMENT_PROBE, env=env)
    line = next(line for line in proc.stdout.splitlines() if line.startswith("PROBE:"))
    got = json.loads(line[len("PROBE:"):])
    views = ("os.environ", "C", "child")
    assert got["load"] == dict.fromkeys(views, host_value)
    assert got["after"] == dict.fromkeys(views, after)
