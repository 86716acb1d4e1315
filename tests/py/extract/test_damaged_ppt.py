"""A ".ppt" deck whose text record claims far more than the file holds: the
deck's own reader sees the damage and hands the deck to catppt, which goes on
writing the last character it read for every character the length claims.
What extraction keeps of that is bounded by the deck's size, and the damage
is still said in one line naming the file."""
import struct

import pytest

import legacytools as lt

RT_TEXT_BYTES, RT_CSTRING = 0x0FA8, 0x0FBA
# A text stores each character in the file (one or two bytes; three as UTF-8),
# so four times the deck's size, past a floor for tiny decks, holds any text.
FLOOR = 64 << 10


def damaged_deck(path, atom):
    """One slide whose outline text is one word; the two high bytes of that
    text record's length changed (about 2 MB claimed). The stream ends in a
    printable character, which catppt repeats past the end."""
    word = "낱말" if atom == "chars" else "Quarterly"
    text = lt.ppt_text(word) if atom == "chars" else lt.ppt_rec(RT_TEXT_BYTES, word.encode("latin-1"))
    stream, user = lt.ppt_deck({256: [lt.shape(word)]}, [(256, [word])])
    at = stream.rindex(lt.ppt_text(word))
    stream = stream[:at] + text + stream[at + len(lt.ppt_text(word)):]
    stream += lt.ppt_rec(RT_CSTRING, "A".encode("utf-16-le" if atom == "chars" else "latin-1"))
    claimed = len(text) - 8 + (0x0020 << 16)
    stream = stream[:at + 4] + struct.pack("<I", claimed) + stream[at + 8:]
    path.write_bytes(lt.compound_file({"PowerPoint Document": stream, "Current User": user}))
    return word


@pytest.mark.parametrize("semantic", [False, True], ids=["paged", "chain"])
@pytest.mark.parametrize("atom", ["chars", "bytes"])
def test_a_length_claiming_more_than_the_deck_gives_bounded_text_and_says_why(processor, tmp_path, log_lines,
                                                                             monkeypatch, atom, semantic):
    # No overlap between chunks, so their texts add up to the text extracted.
    monkeypatch.setenv("RAG_CHUNK_OVERLAP", "0")
    if semantic:
        monkeypatch.setenv("RAG_CHUNKING_STRATEGY", "semantic")
    path = tmp_path / "claims.ppt"
    word = damaged_deck(path, atom)
    log_lines()
    result = processor.extract_text(str(path))
    lines = log_lines()
    texts = [c["text"] for c in result["chunks"]]
    assert word in texts[0]
    assert sum(len(t.encode("utf-8")) for t in texts) <= 4 * path.stat().st_size + FLOOR
    said = [line for line in lines if str(path) in line and "damaged slide deck" in line]
    assert len(said) == 1, lines
