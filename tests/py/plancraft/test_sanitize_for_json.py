"""_sanitize_for_json: what becomes a new container, what passes through as the same object."""
import collections

import pytest


@pytest.fixture
def gen(plancraft):
    return plancraft.ZodOvizContentGenerator.__new__(plancraft.ZodOvizContentGenerator)


def test_plain_values_and_containers(gen, plancraft):
    text, big = "문장", 10 ** 30
    for value in (None, text, big, 1.5, True, b"x", (1, 2), frozenset({1})):
        assert gen._sanitize_for_json(value) is value
    empty_d, empty_l = {}, []
    assert gen._sanitize_for_json(empty_d) == {} and gen._sanitize_for_json(empty_d) is not empty_d
    assert gen._sanitize_for_json(obj=empty_l) == [] and gen._sanitize_for_json(empty_l) is not empty_l
    sc = plancraft.SectionConfig("t", "p")
    assert gen._sanitize_for_json([sc, sc, 3]) == [sc.to_dict(), sc.to_dict(), 3]
    record = {"template": sc, 1: [sc], "x": text}
    before = dict(record)
    out = gen._sanitize_for_json(record)
    assert list(out) == ["template", 1, "x"] and out["template"] == sc.to_dict() and out["x"] is text
    assert record == before and record["template"] is sc
    ordered = collections.OrderedDict([("b", 1), ("a", 2)])
    ordered.move_to_end("b")
    assert type(gen._sanitize_for_json(ordered)) is dict and list(gen._sanitize_for_json(ordered)) == ["a", "b"]
    inner = (sc,)
    assert gen._sanitize_for_json(inner) is inner


def test_objects(gen, plancraft):
    class Thing:
        def __init__(self):
            self.name = "이름"
            self.rows = [{"a": plancraft.SectionConfig("t", "p")}]

        def __str__(self):
            return "thing"
    assert gen._sanitize_for_json(Thing()) == {"name": "이름", "rows": [{"a": plancraft.SectionConfig("t", "p").to_dict()}]}

    class BrokenConfig(plancraft.SectionConfig):
        def to_dict(self):
            raise ValueError("no dict")

    holder = Thing()
    holder.rows = [BrokenConfig("t", "p")]
    assert gen._sanitize_for_json(holder) == "thing"
    with pytest.raises(ValueError):
        gen._sanitize_for_json([BrokenConfig("t", "p")])

    class NoText(Thing):
        def __str__(self):
            raise RuntimeError("no text")
    bad = NoText()
    bad.rows = [BrokenConfig("t", "p")]
    with pytest.raises(RuntimeError):
        gen._sanitize_for_json(bad)


def test_cycles_end_in_an_ordinary_error(gen):
    loop = []
    loop.append(loop)
    with pytest.raises(RecursionError):
        gen._sanitize_for_json(loop)

    class Node:
        def __str__(self):
            return "node"
    node = Node()
    node.me = node
    # The limit is met deep inside; the innermost object falls back to its text form.
    out = gen._sanitize_for_json(node)
    depth = 0
    while isinstance(out, dict):
        out, depth = out["me"], depth + 1
    assert out == "node" and depth > 100
