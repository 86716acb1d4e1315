"""Helpers of the GraphRAG processor tests."""
# The GraphRAG processor in a child interpreter: the module's settings read
# answers the real record with `overrides` laid over it and counts its calls;
# the module-wide text model is a stand-in unless `model` is False.
def graphrag_prelude(overrides=None, model=True):
    return f"""
from plugins.rag.docmill import _core
class FakeModel:
    def embed_documents(self, texts):
        return [[float(len(t)), 1.0] for t in texts]
if {model!r}:
    _core.EMBEDDING_MODEL = FakeModel()
_real_settings = _core.get_rag_settings
settings_reads = []
def _settings():
    settings_reads.append(1)
    s = _real_settings()
    s.update({overrides or {}!r})
    return s
_core.get_rag_settings = _settings
"""



def child_code(*parts, overrides=None, model=True):
    """The prelude, then the parts, each dedented on its own."""
    import textwrap
    return graphrag_prelude(overrides, model) + "".join(textwrap.dedent(p) + "\n" for p in parts)
