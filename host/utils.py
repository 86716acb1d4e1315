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


from utils_documents import *  # noqa: E402,F401,F403  (document readers)
from utils_report import *  # noqa: E402,F401,F403  (report writers)
