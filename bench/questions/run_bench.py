#!/usr/bin/env python3
"""Question generation against its baselines, timed in the same run, with the
loopback model server answering at once:

1. generate_questions_and_keywords on 2,000 Korean chunks of 500 to 5,000
   characters (a fresh generator per round, so every chunk asks the model)
   against the host provider's _call_provider alone with the same messages
   (aim: within 1.3x);
2. a cache hit against hashlib's MD5 of the same text (aim: within 3x).

Usage (PYTHONPATH=build/py:host): run_bench.py [--chunks 2000] [--rounds 3]
Prints one JSON line with the times and ratios.
"""
import argparse
import hashlib
import json
import os
import random
import sys
import tempfile

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "bench"))
sys.path.insert(0, os.path.join(ROOT, "host", "services"))
from benchkit import Quiet, best_and_median  # noqa: E402

ANSWER = json.dumps({"questions": [f"질문 {i}?" for i in range(8)], "keywords": [f"키워드{i}" for i in range(12)],
                     "topics": ["주제 하나", "주제 둘", "주제 셋"]}, ensure_ascii=False)
WORDS = ["인공지능", "기술은", "산업", "전반에", "적용되고", "있다.", "데이터", "분석을", "통해", "2024년", "매출이", "증가했다."]


def chunks(n, seed=7):
    rng = random.Random(seed)
    out = []
    for i in range(n):
        size = rng.randint(500, 5000)
        words = []
        while sum(len(w) + 1 for w in words) < size:
            words.append(rng.choice(WORDS))
        out.append(f"{i} " + " ".join(words)[:size])
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--chunks", type=int, default=2000)
    ap.add_argument("--rounds", type=int, default=3)
    args = ap.parse_args()
    os.environ["HOME"] = tempfile.mkdtemp()
    import utils
    from fake_llm import FakeLLM
    from plugins.rag.docmill import _core
    texts = chunks(args.chunks)
    with FakeLLM(default_answer=ANSWER) as llm:
        os.environ["OLLAMA_PROXY_SERVER"] = llm.url
        _core.AIProvider = utils.AIProvider
        provider = utils.AIProvider()
        with Quiet():
            probe = _core.QuestionBasedEmbeddingGenerator()
            messages = [[{"role": "system", "content": "s"},
                         {"role": "user",
                          "content": probe._create_structured_extraction_prompt(probe._prepare_chunk_text(t))}]
                        for t in texts]
        item = {"type": "array", "items": {"type": "string"}}
        schema = {"type": "object", "properties": {k: dict(item, description=k) for k in ("questions", "keywords", "topics")},
                  "required": ["questions", "keywords", "topics"]}

        def generate():
            g = _core.QuestionBasedEmbeddingGenerator()
            for t in texts:
                g.generate_questions_and_keywords(t)

        def provider_alone():
            for m in messages:
                provider._call_provider(messages=m, max_tokens=1500, format="json", schema=schema,
                                        model="pelduran:latest")

        with Quiet():
            gen_best, _ = best_and_median(generate, args.rounds)
            call_best, _ = best_and_median(provider_alone, args.rounds)
            warm = _core.QuestionBasedEmbeddingGenerator()
            for t in texts:
                warm.generate_questions_and_keywords(t)
            hit_best, _ = best_and_median(lambda: [warm.generate_questions_and_keywords(t) for t in texts],
                                          args.rounds)
        md5_best, _ = best_and_median(lambda: [hashlib.md5(t.encode()).hexdigest() for t in texts], args.rounds)
    print(json.dumps({"chunks": len(texts), "generate_s": gen_best, "provider_alone_s": call_best,
                      "generate_ratio": gen_best / call_best, "cache_hit_s": hit_best, "md5_s": md5_best,
                      "cache_hit_ratio": hit_best / md5_best}))


if __name__ == "__main__":
    main()
