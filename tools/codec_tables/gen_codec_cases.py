#!/usr/bin/python3
"""Writes tests/cpp/common/data/codec_cases.json: decoding and encoding cases
with the results this interpreter's codecs give, for common/codecs.cpp's tests.

    /usr/bin/python3 tools/codec_tables/gen_codec_cases.py > tests/cpp/common/data/codec_cases.json
"""
import json
import random
import sys

ENCODINGS = {  # our name -> Python's codec
    "utf-8": "utf-8", "utf-8-sig": "utf-8-sig", "ascii": "ascii", "latin-1": "latin-1",
    "cp1252": "cp1252", "cp949": "cp949", "euc-kr": "euc_kr",
}

CURATED = [
    b"", b"plain ascii\r\nline\rend\n", b"\xef\xbb\xbfbom", b"\xef\xbb\xbf\xef\xbb\xbftwice", b"\xef\xbb",
    "한글 텍스트".encode("utf-8"), "한글 텍스트".encode("cp949"), "똠방각하".encode("cp949"),
    "똠방각하".encode("euc_kr"), b"\xa4\xd4\xa4\xa1\xa4\xbf\xa4\xd4", b"\xa4\xd4\xa4\xa1\xa4\xbf",
    b"\xa4\xd4abcdefg", b"\xa4\xd4\xa4\xd4\xa4\xd4\xa4\xd4", b"\xa4\xd4\xa4\xa1\xa4\xd4\xa4\xd4x",
    b"\x80", b"\x80a", b"\xa1A", b"\xc9\xa1", b"\xff", b"\x81\x8d\x8f\x90\x9d", b"\x93quoted\x94",
    b"caf\xe9", b"\xe9\x41", b"\xe2\x82\x41", b"\xe2\x82", b"\xed\xa0\x80", b"\xf0\x9f\x98", b"\xf0\x9f\x98\x80",
    b"\xc0\xaf", b"\xf4\x90\x80\x80", b"\xf5", b"a\x00b", "emoji 😀 and 한".encode("utf-8"),
]

TEXTS = ["plain", "café", "한글", "똠방각하", "€uro", "\u3164", "😀", "é€ß", "\ufeffbom", "ㄱㅏ", "丁", "x\u0080y"]


def random_bytes(rng):
    pools = [range(0x00, 0x80), range(0x80, 0x100), range(0xa1, 0xff), [0xa4, 0xd4, 0xa1, 0xbf],
             range(0x41, 0x5b), [0xe0, 0xed, 0xef, 0xf0, 0xf4, 0x80, 0x9f, 0xa0, 0xbf, 0xbb]]
    n = rng.randint(1, 12)
    return bytes(rng.choice(rng.choice(pools)) for _ in range(n))


def decode_case(data, ours, codec, errors):
    try:
        return {"encoding": ours, "errors": errors, "input": data.hex(), "output": data.decode(codec, errors).encode("utf-8").hex()}
    except UnicodeDecodeError as e:
        return {"encoding": ours, "errors": errors, "input": data.hex(), "error": str(e)}


def main():
    rng = random.Random(20240601)
    cases = []
    for ours, codec in ENCODINGS.items():
        inputs = CURATED + [random_bytes(rng) for _ in range(80)]
        for data in inputs:
            for errors in ("strict", "replace", "backslashreplace"):
                cases.append(decode_case(data, ours, codec, errors))
    encode = []
    for ours, codec in ENCODINGS.items():
        for text in TEXTS:
            try:
                text.encode(codec)
                encode.append({"encoding": ours, "text": text, "error": None})
            except UnicodeEncodeError as e:
                encode.append({"encoding": ours, "text": text, "error": str(e)})
    # One case per line keeps the file small and its diffs readable.
    out = sys.stdout
    for key, items in (("decode", cases), ("encode", encode)):
        out.write(("{" if key == "decode" else ",\n") + json.dumps(key) + ": [\n")
        out.write(",\n".join(json.dumps(c, ensure_ascii=False) for c in items))
        out.write("\n]")
    out.write("}\n")


if __name__ == "__main__":
    main()
