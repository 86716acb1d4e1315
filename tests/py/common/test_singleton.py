"""A class whose constructor always returns the one Python object."""
import gc
import threading

from testext import _common as ext


def test_same_object_with_host_attributes_kept():
    first = ext.Registry()
    first.redis_client = "client set by the host"
    second = ext.Registry("ignored", option=1)
    assert second is first
    assert second.redis_client == "client set by the host"
    assert ext.Registry._instance is first
    assert ext.Registry.__new__(ext.Registry) is first
    del first, second
    gc.collect()
    assert ext.Registry().redis_client == "client set by the host"


def test_constructed_once_and_state_shared():
    before = ext.Registry().bump()
    for _ in range(5):
        ext.Registry()
    assert ext.Registry.constructions() == 1
    assert ext.Registry().bump() == before + 1


def test_same_object_from_many_threads():
    seen = []
    lock = threading.Lock()

    def make():
        obj = ext.Registry()
        with lock:
            seen.append(obj)

    threads = [threading.Thread(target=make) for _ in range(16)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(seen) == 16
    assert all(obj is seen[0] for obj in seen)
    assert seen[0] is ext.Registry()
