"""FallbackManager: counting per error type and context map, retries of a
failing handler with its own failure, refusal once the attempts are used up,
the live fields the host may change, and the argument checks."""
import gc

import pytest

E = "embedding_failure"


class Boom(Exception):
    pass


class Handler:
    """A table entry that fails `fails` times (None: always), then answers."""

    def __init__(self, fails=None):
        self.fails, self.errors, self.failures = fails, [], []

    def __call__(self, error, context):
        self.errors.append(error)
        if self.fails is None or len(self.errors) <= self.fails:
            self.failures.append(Boom(f"실패 {len(self.errors)}"))
            raise self.failures[-1]
        context["answered"] = True
        return {"status": "success", "fallback": "test"}


def warning(n, m=3, error_type=E):
    return ("WARNING", f"폴백 전략 실패: {error_type}, 재시도: {n}/{m}")


# (case, handler or None for no entry, max_retries, handler calls, lines, ends in: "given" | "last" | "outcome",
#  counter after)
CASES = [
    ("always failing", lambda: Handler(), 3, 3, [warning(1), warning(2), warning(3)], "last", 3),
    ("fails once then answers", lambda: Handler(fails=1), 3, 2, [warning(1)], "outcome", None),
    ("answers at once", lambda: Handler(fails=0), 3, 1, [], "outcome", None),
    ("no handler", lambda: None, 3, 0, [], "given", 1),
    ("max_retries 0", lambda: Handler(), 0, 0,
     [("ERROR", f"최대 재시도 횟수 초과: {E}, 원본 에러: 원래 오류")], "given", None),
    ("max_retries 1", lambda: Handler(), 1, 1, [warning(1, 1)], "last", 1),
]


@pytest.mark.parametrize("case,make,max_retries,calls,expected_lines,ends,counter", CASES,
                         ids=[c[0] for c in CASES])
def test_one_call_of_handle_error(docmill, lines, case, make, max_retries, calls, expected_lines, ends, counter):
    m = docmill.FallbackManager()
    handler = make()
    if handler is None:
        del m.strategies[E]
    else:
        m.strategies[E] = handler
    m.max_retries = max_retries
    context, error = {}, Boom("원래 오류")
    if ends == "outcome":
        assert m.handle_error(E, error, context) == {"status": "success", "fallback": "test"}
        assert context == {"answered": True}
    else:
        with pytest.raises(Exception) as raised:
            m.handle_error(E, error, context)
        assert raised.value is (error if ends == "given" else handler.failures[-1])
    made = len(handler.errors) if handler else 0
    assert made == calls
    if handler and calls > 1:
        # Each retry hands the handler the failure of the attempt before.
        assert handler.errors == [error] + handler.failures[:calls - 1]
    assert lines.take() == expected_lines
    key = f"{E}_{id(context)}"
    assert m.retry_counts.get(key) == counter
    status = m.get_retry_status(E, id(context))
    assert status == {"error_type": E, "current_retry": counter or 0, "max_retries": max_retries,
                      "remaining": max(max_retries - (counter or 0), 0)}


def test_a_used_up_pair_is_refused_until_cleared(docmill, lines):
    m = docmill.FallbackManager()
    handler = Handler()
    m.strategies[E] = handler
    counts = m.retry_counts
    context = {"force_cpu": True}
    with pytest.raises(Boom):
        m.handle_error(E, Boom("1"), context)
    lines.take()
    given = ValueError("다시")
    with pytest.raises(ValueError) as raised:
        m.handle_error(E, given, context)
    assert raised.value is given and len(handler.errors) == 3
    assert lines.take() == [("ERROR", f"최대 재시도 횟수 초과: {E}, 원본 에러: 다시")]
    # A map of equal contents is another map: a counter of its own.
    twin = dict(context)
    with pytest.raises(Boom):
        m.handle_error(E, Boom("2"), twin)
    assert len(handler.errors) == 6
    m.clear_retry_counts()
    assert m.retry_counts is counts and counts == {}
    assert m.get_retry_status(E, id(context))["remaining"] == 3
    handler.fails = len(handler.errors)  # answers from now on
    assert m.handle_error(E, Boom("3"), context)["status"] == "success"
    assert context == {"force_cpu": True, "answered": True}


def test_an_unregistered_type_is_counted_until_refused(docmill, lines):
    m = docmill.FallbackManager()
    context = {}
    for n in range(1, 5):
        error = KeyError(f"e{n}")
        with pytest.raises(KeyError) as raised:
            m.handle_error("nobody_failure", error, context)
        assert raised.value is error
        assert lines.take() == ([] if n <= 3 else
                                [("ERROR", "최대 재시도 횟수 초과: nobody_failure, 원본 에러: 'e4'")])
    assert m.get_retry_status("nobody_failure", id(context))["current_retry"] == 3
    # An empty entry counts as none.
    m.strategies["empty_failure"] = None
    with pytest.raises(KeyError):
        m.handle_error("empty_failure", KeyError("x"), context)
    assert m.retry_counts[f"empty_failure_{id(context)}"] == 1


def test_the_table_is_live_and_a_failed_outcome_is_a_result(docmill, lines):
    m = docmill.FallbackManager()
    assert list(m.strategies) == ["embedding_failure", "image_model_failure", "processing_failure",
                                  "database_failure", "import_failure", "graphrag_failure"]
    assert m.strategies["processing_failure"] == m._handle_processing_fallback
    assert (m.retry_counts, m.max_retries) == ({}, 3)
    seen = []
    m.strategies["custom_failure"] = lambda error, context: seen.append(error) or {"status": "failed", "fallback": "x"}
    error, context = RuntimeError("r"), {}
    assert m.handle_error("custom_failure", error, context) == {"status": "failed", "fallback": "x"}
    assert seen == [error] and m.retry_counts == {}
    # A lowered max_retries never makes `remaining` negative.
    m.retry_counts[f"custom_failure_{id(context)}"] = 2
    m.max_retries = 1
    assert m.get_retry_status("custom_failure", id(context))["remaining"] == 0
    assert m.get_retry_status("custom_failure", 12345) == {
        "error_type": "custom_failure", "current_retry": 0, "max_retries": 1, "remaining": 1}


def test_a_freed_context_never_passes_its_counter_on(docmill):
    m = docmill.FallbackManager()
    handler = Handler()
    m.strategies[E] = handler
    for _ in range(1000):
        used = {}
        with pytest.raises(Boom):
            m.handle_error(E, Boom("x"), used)
        del used
        gc.collect()
        fresh = {}
        before = len(handler.errors)
        handler.fails = before  # answers this time
        assert m.handle_error(E, Boom("y"), fresh)["status"] == "success"
        assert len(handler.errors) == before + 1
        handler.fails = None
    assert len(m.retry_counts) == 1000
    m.clear_retry_counts()
    assert m.retry_counts == {}


class DictKind(dict):
    pass


class StrKind(str):
    pass


# (method, arguments, refused parameter, kind received)
REFUSALS = [
    ("handle_error", (E, Boom("x"), None), "context", "NoneType"),
    ("handle_error", (E, Boom("x"), DictKind()), "context", "DictKind"),
    ("handle_error", (StrKind(E), Boom("x"), {}), "error_type", "StrKind"),
    ("handle_error", (E, "not an exception", {}), "error", "str"),
    ("get_retry_status", (E, "1"), "context_id", "str"),
    ("get_retry_status", (E, True), "context_id", "bool"),
    ("get_retry_status", (b"x", 1), "error_type", "bytes"),
    ("_handle_processing_fallback", (Boom("x"), []), "context", "list"),
    ("_handle_database_fallback", (KeyboardInterrupt(), {}), "error", "KeyboardInterrupt"),
    ("_handle_embedding_fallback", (None, {}), "error", "NoneType"),
]


@pytest.mark.parametrize("method,args,param,kind", REFUSALS, ids=[f"{r[0]}-{r[2]}-{r[3]}" for r in REFUSALS])
def test_arguments_are_refused_before_anything(docmill, lines, method, args, param, kind):
    m = docmill.FallbackManager()
    m.strategies[E] = Handler()
    with pytest.raises(TypeError) as raised:
        getattr(m, method)(*args)
    assert param in str(raised.value) and kind in str(raised.value)
    assert lines.take() == [] and m.retry_counts == {}
    with pytest.raises(TypeError):
        m.handle_error(E, Boom("x"))  # a missing context
    assert m.retry_counts == {}
