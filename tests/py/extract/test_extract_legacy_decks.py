"""Damaged ".ppt" decks: whichever way the deck is read (page by page, or
through the chunking chain), a deck that gives no text says why in one line
naming the file."""
import pytest

import legacytools as lt

SOUND_USER = lt.ppt_deck({256: [lt.shape("x")]}, [(256, ["t"])])[1]


@pytest.mark.parametrize("streams, reason", [
    ({"PowerPoint Document": b"", "Current User": SOUND_USER}, "PowerPoint Document"),
    ({"PowerPoint Document": b""}, "PowerPoint Document"),
    ({"PowerPoint Document": b"\x00\x00\x00"}, "damaged slide deck"),
    ({"PowerPoint Document": lt.ppt_rec(0x03E8, b"\x00" * 8, container=True)[:12]}, "damaged slide deck"),
    ({"Current User": SOUND_USER}, "not a PowerPoint deck"),
], ids=["empty stream", "empty stream alone", "shorter than a record", "record past the end", "no stream"])
@pytest.mark.parametrize("semantic", [False, True], ids=["paged", "chain"])
def test_a_damaged_deck_says_why_and_names_the_file(processor, tmp_path, log_lines, monkeypatch, streams, reason,
                                                    semantic):
    if semantic:
        monkeypatch.setenv("RAG_CHUNKING_STRATEGY", "semantic")
    path = tmp_path / "broken.ppt"
    path.write_bytes(lt.compound_file(streams))
    log_lines()
    assert not processor.extract_text(str(path))
    said = [line for line in log_lines() if str(path) in line and reason in line]
    assert len(said) == 1, said
