"""The edge kit: host errors and interrupts crossing C++ work, the str and
vector readers, the errno text and the binding registry."""
import errno
import os

import pytest

from testext import _common as ext


class Custom(ValueError):
    pass


def test_a_host_error_comes_back_as_the_original_exception():
    err = Custom("bad value")

    def fail():
        raise err

    with pytest.raises(Custom) as caught:
        ext.through_cpp(fail)
    assert caught.value is err
    # An ordinary guard in the C++ work sees it as an error with its text.
    assert ext.through_cpp(fail, guard=True) == "guarded: bad value"
    assert ext.through_cpp(lambda: None) == "ok"


@pytest.mark.parametrize("kind", [KeyboardInterrupt, SystemExit])
def test_interrupts_pass_every_ordinary_guard(kind):
    def stop():
        raise kind("stop")

    with pytest.raises(kind):
        ext.through_cpp(stop, guard=True)


def test_cancellation_passes_every_ordinary_guard():
    import asyncio

    def stop():
        raise asyncio.CancelledError()

    with pytest.raises(asyncio.CancelledError):
        ext.through_cpp(stop, guard=True)


def test_read_str():
    class Text(str):
        pass

    assert ext.read_str("가나") == "가나" and ext.read_str(Text("가나")) == "가나"
    for bad in (b"x", None, 3):
        with pytest.raises(TypeError, match="argument 'text' must be str, not "):
            ext.read_str(bad)
    with pytest.raises(UnicodeEncodeError):
        ext.read_str("a\udcffb")


def test_is_own_method():
    def own(self):
        pass

    class Host:
        run = own

    class Inherits(Host):
        pass

    class Overrides(Host):
        def run(self):
            pass

    class Fails(Host):
        @property
        def run(self):
            raise ValueError("lookup failed")

    replaced = Host()
    replaced.run = lambda: None
    elsewhere = Host()
    elsewhere.run = own.__get__(Host())  # the own function, bound to another object
    cases = [(Host(), "run", True), (Inherits(), "run", True), (Overrides(), "run", False),
             (replaced, "run", False), (elsewhere, "run", False), (Host(), "missing", False)]
    for obj, name, expected in cases:
        assert ext.is_own_method(obj, name, own) is expected, (type(obj).__name__, name)
    assert ext.is_own_method(Host(), "run", None) is False
    with pytest.raises(ValueError, match="lookup failed"):
        ext.is_own_method(Fails(), "run", own)


def test_read_float_vector():
    import array
    assert ext.read_float_vector(array.array("f", [1.5, 2.0])) == (4, [1.5, 2.0])
    assert ext.read_float_vector([1, 2.5]) == (8, [1.0, 2.5])
    assert ext.read_float_vector((x / 2 for x in range(3))) == (8, [0.0, 0.5, 1.0])
    for bad in ("12", b"12", [True], [None], ["1"]):
        with pytest.raises(TypeError):
            ext.read_float_vector(bad)


def test_errno_message_is_pythons():
    path = "/nonexistent/폴더/x'y"
    with pytest.raises(OSError) as caught:
        open(path)
    assert ext.errno_message(errno.ENOENT, path) == str(caught.value)


def test_zero_division_and_registry_order():
    with pytest.raises(ZeroDivisionError, match="float division by zero"):
        ext.zero_division()
    assert ext.group_log == ["first", "a", "b"]
