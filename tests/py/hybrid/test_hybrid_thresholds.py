"""A score threshold in a call's temporary settings that is no number: the
search runs with the configured threshold and says so, as it does for top_k."""
import asyncio

import pytest

import utils

# Each threshold and its configured value (the settings' defaults).
THRESHOLDS = {"keyword_precision_threshold": "0.1", "semantic_relevance_threshold": "0.15",
              "content_quality_threshold": "0.3", "recency_threshold": "0.0"}
NOT_NUMBERS = ["높음", "", None, [0.5], {"value": 0.5}]
QUERY = "?"  # no keyword survives the tokenizer, so only the store double is asked


@pytest.fixture
def searched(ready_processor, monkeypatch, capfd):
    """Runs a search over one close vector hit; returns (results, log lines)."""
    # Final score = 0.35 x semantic relevance: the hit passes the final cut.
    for name in ("RAG_KEYWORD_PRECISION_WEIGHT", "RAG_CONTENT_QUALITY_WEIGHT", "RAG_RECENCY_WEIGHT"):
        monkeypatch.setenv(name, "0")
    p, store, _ = ready_processor
    store.hits = [("본문 하나", {"source": "/data/a.txt", "filename": "a.txt", "chunk_index": 1, "user_id": "u1"}, 0.1)]

    def run(temp=None):
        capfd.readouterr()
        results = asyncio.run(p.search(QUERY, "u1", temp))
        out = capfd.readouterr().out
        return results, [l.split("] ", 1)[1] for l in out.splitlines() if l.startswith("[") and "] " in l]
    return run


def comparable(results):
    """The results without the search's own clock readings."""
    for r in results:
        r["metadata"].pop("search_timestamp", None)
    return results


@pytest.mark.parametrize("value", NOT_NUMBERS, ids=repr)
@pytest.mark.parametrize("name", THRESHOLDS)
def test_a_threshold_that_is_no_number_gives_way_to_the_configured_one(searched, name, value):
    expected, _ = searched()
    assert expected, "the hit is found without an override"

    for temp in ({name: value}, {"RAG_" + name.upper(): value}):
        results, lines = searched(temp)
        assert comparable(results) == comparable(expected), temp
        warnings = [l for l in lines if "WARNING" in l]
        assert len(warnings) == 1 and f"⚠️ {name} 설정값 " in warnings[0], (temp, lines)
        assert warnings[0].endswith(f"은(는) 숫자가 아니므로 기본값 {THRESHOLDS[name]}을(를) 사용합니다")
    assert [r for n, r in utils.app_log if n == "log_error"] == []


@pytest.mark.parametrize("value", [" 0.2 ", True, 0, "1e-1"], ids=repr)
def test_a_threshold_float_takes_is_used_without_a_warning(searched, value):
    results, lines = searched({"content_quality_threshold": value})
    assert [l for l in lines if "WARNING" in l] == []
    assert results and results[0]["metadata"]["thresholds"]["content_quality"] == float(value)
