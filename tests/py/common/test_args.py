"""Declared argument types of bound functions, checked before the body runs."""
import collections

import pytest

from testext import _common as ext


class Text(str):
    pass


class Mapping(dict):
    pass


class Items(list):
    pass


class Failure(ValueError):
    pass


def call(**overrides):
    # check_surface(query: str, tags: list, context: dict, user_id: Optional[str] = None,
    #               max_results: int = 1, settings: dict = None, error: Exception = None, anything=None)
    args = {"query": "q", "tags": [], "context": {}}
    args.update(overrides)
    return ext.check_surface(**args)


@pytest.mark.parametrize("overrides", [
    {},
    {"query": "", "tags": [1, "x"], "context": {"k": 1}},
    {"user_id": "user"},
    {"user_id": None},
    {"max_results": 0},
    {"max_results": -2 ** 63},
    {"settings": {}},
    {"settings": None},
    {"error": ValueError("e")},
    {"error": Failure()},
    {"anything": object()},
    {"anything": b"bytes"},
], ids=repr)
def test_accepted(overrides):
    query, tags, context, user_id, max_results = call(**overrides)
    assert query == overrides.get("query", "q")
    assert user_id == overrides.get("user_id")
    assert max_results == overrides.get("max_results", 1)


@pytest.mark.parametrize("overrides, message", [
    ({"query": b"q"}, "argument 'query' must be str, not bytes"),
    ({"query": Text("q")}, "argument 'query' must be str, not Text"),
    ({"query": None}, "argument 'query' must be str, not NoneType"),
    ({"query": 1}, "argument 'query' must be str, not int"),
    ({"tags": ("a",)}, "argument 'tags' must be list, not tuple"),
    ({"tags": Items()}, "argument 'tags' must be list, not Items"),
    ({"context": collections.OrderedDict()}, "argument 'context' must be dict, not OrderedDict"),
    ({"context": collections.defaultdict(list)}, "argument 'context' must be dict, not defaultdict"),
    ({"context": Mapping()}, "argument 'context' must be dict, not Mapping"),
    ({"context": None}, "argument 'context' must be dict, not NoneType"),
    ({"user_id": 7}, "argument 'user_id' must be str or None, not int"),
    ({"user_id": b"u"}, "argument 'user_id' must be str or None, not bytes"),
    ({"max_results": True}, "argument 'max_results' must be int, not bool"),
    ({"max_results": 3.0}, "argument 'max_results' must be int, not float"),
    ({"max_results": None}, "argument 'max_results' must be int, not NoneType"),
    ({"settings": []}, "argument 'settings' must be dict or None, not list"),
    ({"settings": Mapping()}, "argument 'settings' must be dict or None, not Mapping"),
    ({"error": "boom"}, "argument 'error' must be Exception or None, not str"),
    ({"error": ValueError}, "argument 'error' must be Exception or None, not type"),
    ({"error": KeyboardInterrupt()}, "argument 'error' must be Exception or None, not KeyboardInterrupt"),
], ids=repr)
def test_refused_with_parameter_expected_and_received_kind(overrides, message):
    with pytest.raises(TypeError) as info:
        call(**overrides)
    assert str(info.value) == message


def test_first_refused_parameter_in_order_is_reported():
    with pytest.raises(TypeError, match="^argument 'query' "):
        ext.check_surface(b"q", (), collections.OrderedDict(), max_results=True)
    with pytest.raises(TypeError, match="^argument 'context' "):
        ext.check_surface("q", [], [], max_results=True)


def test_text_that_cannot_be_utf8():
    with pytest.raises(UnicodeEncodeError):
        call(query="bad \udc80 surrogate")


def test_integers_outside_64_bits_and_optional_int():
    assert ext.optional_int() is None
    assert ext.optional_int(2 ** 63 - 1) == 2 ** 63 - 1
    with pytest.raises(OverflowError):
        ext.optional_int(2 ** 63)
    with pytest.raises(TypeError, match="argument 'limit' must be int or None, not bool"):
        ext.optional_int(False)
