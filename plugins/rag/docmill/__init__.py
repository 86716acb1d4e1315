"""docmill: document ingestion and search for the platform's RAG service."""
from . import _core


def __getattr__(name):
    # Slots that the native core fills later (models, pools) are read live.
    return getattr(_core, name)


def __dir__():
    return sorted(set(globals()) | set(dir(_core)))
