"""Stand-in for the platform's web-search plugin.

Both searches answer from the JSON file that $WEB_SEARCH_FIXTURE names, read
at every call (the report module binds the two functions once, when it loads):
  {"hits": [...],        the hits answered (all of them, whatever max_results)
   "answer": "hits",     or "none" (None), "empty" ([]), "non_map" (texts and
                         numbers among the hits), "no_url" (the hits without
                         "url"), "raise" (RuntimeError)
   "delay": 0.0}         seconds awaited before answering
Without the variable or the file, both answer no results.
"""
import asyncio
import json
import os


async def _answer(query, max_results, variant):
    path = os.environ.get("WEB_SEARCH_FIXTURE")
    if not path or not os.path.exists(path):
        return []
    with open(path, encoding="utf-8") as f:
        fixture = json.load(f)
    if fixture.get("delay"):
        await asyncio.sleep(fixture["delay"])
    answer = fixture.get("answer", "hits")
    hits = [dict(hit, engine=hit.get("engine", variant)) for hit in fixture.get("hits", [])]
    if answer == "none":
        return None
    if answer == "empty":
        return []
    if answer == "raise":
        raise RuntimeError("검색 엔진 오류: " + query)
    if answer == "non_map":
        hits = ["텍스트 결과", 42] + hits
    if answer == "no_url":
        hits = [{k: v for k, v in hit.items() if k != "url"} for hit in hits]
    return hits  # the caller cuts: a plugin may answer more than asked


async def parallel_search_unix(query, max_results=5):
    return await _answer(query, max_results, "unix")


async def parallel_search_windows(query, max_results=5):
    return await _answer(query, max_results, "windows")
