import sys

from . import _core

# The native load fills this module's namespace (and sets its documentation).
_core._run_load(sys.modules[__name__])


def __getattr__(name):
    return getattr(_core, name)
