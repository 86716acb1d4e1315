"""Chunking tests never reach a semantic-chunking service that happens to run
on this machine, nor the model hub: the service address points at a closed
port unless a test starts its own stand-in, and the hub is switched off."""
import pytest

import plugins.rag.docmill as docmill
from dbtools import closed_port_url


@pytest.fixture(autouse=True)
def no_outside_services(monkeypatch):
    monkeypatch.setenv("HF_HUB_OFFLINE", "1")
    docmill._set_semantic_chunk_url(closed_port_url("/semantic-chunk"))
    yield
    docmill._set_semantic_chunk_url(None)
