"""Stand-in for the platform's `utils` module: configuration lookups.

The platform reads its settings from ~/.morvo/morvo.conf and the environment.
Tests switch failures on through `fail_next`.
"""
import os

_CONF = os.path.join("~", ".morvo", "morvo.conf")

# name -> exception instance raised by the next call of that function
fail_next = {}


def _maybe_fail(name):
    exc = fail_next.pop(name, None)
    if exc is not None:
        raise exc


def load_config():
    """Settings of morvo.conf as a dict: `export NAME="value"` lines."""
    _maybe_fail("load_config")
    path = os.path.expanduser(_CONF)
    values = {}
    if not os.path.isfile(path):
        return values
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.strip()
            if not line or line.startswith("#") or "=" not in line:
                continue
            if line.startswith("export "):
                line = line[len("export "):]
            name, value = line.split("=", 1)
            values[name.strip()] = value.strip().strip('"').strip("'")
    return values


def getVarVal(name, default=None):
    """The configured value of `name`: the environment, then morvo.conf, then `default`."""
    _maybe_fail("getVarVal")
    value = os.environ.get(name)
    if value is not None:
        return value
    return load_config().get(name, default)


# The platform's application log: each call is recorded in `app_log` as
# (name, keyword arguments); `fail_next` makes the next call raise.
app_log = []


async def log_user_action_async(**record):
    _maybe_fail("log_user_action_async")
    app_log.append(("log_user_action_async", record))


def log_performance(**record):
    _maybe_fail("log_performance")
    app_log.append(("log_performance", record))


def log_error(**record):
    _maybe_fail("log_error")
    app_log.append(("log_error", record))


# Readers and helpers that docmill binds when it loads but that nothing here
# calls yet: each records its call in `standin_calls` and answers None, so a
# load succeeds and a test can see a call arrive. The document readers below
# replace any of these that they implement for real.
standin_calls = []


def _recording(name):
    def stand_in(*args, **kwargs):
        _maybe_fail(name)
        standin_calls.append((name, args, kwargs))
        return None
    stand_in.__name__ = stand_in.__qualname__ = name
    return stand_in


for _name in ("extract_from_hwp", "extract_from_ppt", "convert_hwp_to_pdf", "extract_tables_from_hwp",
              "extract_images_from_hwp", "extract_images_from_docx", "extract_images_from_pptx",
              "extract_images_from_xlsx", "extract_tables_from_pdf", "extract_images_from_pdf",
              "extract_text_from_image", "crop_image", "convert_image_to_rgb"):
    globals()[_name] = _recording(_name)


class CustomPDFPlumberLoaderForTextAndTable:
    """The platform's table-aware PDF loader; records its construction."""

    def __init__(self, file_path, *args, **kwargs):
        _maybe_fail("CustomPDFPlumberLoaderForTextAndTable")
        standin_calls.append(("CustomPDFPlumberLoaderForTextAndTable", (file_path,) + args, kwargs))
        self.file_path = file_path

    def load(self):
        return []


# The platform's database log: each call appends its keyword fields as one
# JSON line to the file named by `db_log_path` (or MORVO_DB_LOG_FILE), in the
# order they were passed; `fail_next["log_to_db"]` makes the next call raise.
db_log_path = None


def log_to_db(**record):
    _maybe_fail("log_to_db")
    path = db_log_path or os.environ.get("MORVO_DB_LOG_FILE")
    if path:
        import json
        with open(path, "a", encoding="utf-8") as f:
            f.write(json.dumps(record, ensure_ascii=False) + "\n")


from utils_documents import *  # noqa: E402,F401,F403  (document readers)
from utils_report import *  # noqa: E402,F401,F403  (report writers)
from utils_llm import *  # noqa: E402,F401,F403  (language-model provider)

# Failure tests load the module without some of its names:
# MORVO_UTILS_WITHOUT="AIProvider,crop_image" removes those two.
for _name in filter(None, (n.strip() for n in os.environ.get("MORVO_UTILS_WITHOUT", "").split(","))):
    globals().pop(_name, None)
