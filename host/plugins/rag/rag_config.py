"""Stand-in for the platform's settings module ``plugins.rag.rag_config``.

docmill reads one entry from it, ``keyword_precision_threshold``. The entry is
present only when ``RAG_KEYWORD_PRECISION_THRESHOLD`` is set (its text is passed
on as it is); ``RAG_CONFIG_FAIL`` makes ``get_rag_settings`` raise, so callers'
error paths can be tested.
"""
import os


def get_rag_settings():
    if os.environ.get("RAG_CONFIG_FAIL"):
        raise RuntimeError("rag_config: settings unavailable")
    settings = {}
    threshold = os.environ.get("RAG_KEYWORD_PRECISION_THRESHOLD")
    if threshold is not None:
        settings["keyword_precision_threshold"] = threshold
    return settings
