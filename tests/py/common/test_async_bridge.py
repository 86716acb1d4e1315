"""The async bridge as asyncio and the host see it: C++ work behind an object
that asyncio takes as a coroutine, and C++ awaiting host coroutines."""
import asyncio
import collections.abc
import concurrent.futures
import inspect
import threading
import time

import pytest

from testext import _common as ext


async def until(predicate, timeout=5.0):
    """Lets the loop run until `predicate()` holds."""
    deadline = time.monotonic() + timeout
    while not predicate():
        assert time.monotonic() < deadline, "condition not reached"
        await asyncio.sleep(0.005)


@pytest.fixture
def gate():
    ext.gate_reset()
    yield
    ext.gate_open()  # never leave a worker blocked
    ext.gate_reset()


def test_taken_as_a_coroutine_and_nothing_runs_before_awaited():
    started, _ = ext.cancel_stats()
    coro = ext.wait_for_cancel(10)
    assert asyncio.iscoroutine(coro)
    assert isinstance(coro, collections.abc.Coroutine)
    assert inspect.isawaitable(coro)
    coro.close()
    runs = ext.immediate_runs()
    immediate = ext.immediate_upper("x")
    assert asyncio.iscoroutine(immediate)
    immediate.close()
    assert ext.cancel_stats()[0] == started
    assert ext.immediate_runs() == runs


async def _await(coro):
    return await coro


async def _task(coro):
    return await asyncio.create_task(coro)


async def _ensure_future(coro):
    return await asyncio.ensure_future(coro)


async def _gather(coro):
    return (await asyncio.gather(coro))[0]


async def _wait_for(coro):
    return await asyncio.wait_for(coro, 10)


@pytest.mark.parametrize("drive", [_await, _task, _ensure_future, _gather, _wait_for])
def test_every_way_asyncio_runs_a_coroutine(drive):
    assert asyncio.run(drive(ext.add_later(2, 3, 1))) == 5
    assert asyncio.run(drive(ext.immediate_upper("straße"))) == "STRASSE"


def test_asyncio_run_directly():
    assert asyncio.run(ext.add_later(40, 2)) == 42
    assert asyncio.run(ext.immediate_upper("abc")) == "ABC"


def test_concurrent_calls_overlap_while_the_loop_keeps_running(gate):
    # Each call blocks its worker until Python opens the gate, which only a
    # coroutine on the loop can do once all calls wait together: that needs the
    # work off the loop thread, without the GIL, and every call running at once.
    n = 8

    async def main():
        asyncio.get_running_loop().set_default_executor(concurrent.futures.ThreadPoolExecutor(max_workers=n))
        waiters = asyncio.gather(*[ext.gate_wait(10_000) for _ in range(n)])
        await until(lambda: ext.gate_arrivals() == n)
        ext.gate_open()
        return await waiters

    assert asyncio.run(main()) == [n] * n


def test_waiting_executor_gives_every_waiting_call_a_thread(gate):
    # More waiting calls than any pool would hold, with the loop's default
    # executor down to one thread: all must wait at once, on threads of their
    # own, and the loop keeps running meanwhile.
    n = 40
    executor = ext.waiting_executor()
    assert executor is ext.waiting_executor()
    assert isinstance(executor, concurrent.futures.Executor)

    async def main():
        asyncio.get_running_loop().set_default_executor(concurrent.futures.ThreadPoolExecutor(max_workers=1))
        waiters = asyncio.gather(*[ext.gate_wait(10_000, waiting=True) for _ in range(n)])
        await until(lambda: ext.gate_arrivals() == n)
        assert await asyncio.get_running_loop().run_in_executor(None, lambda: "default still free") == (
            "default still free"
        )
        ext.gate_open()
        return await waiters

    assert asyncio.run(main()) == [n] * n


def test_waiting_executor_work_items_as_a_pool_runs_them():
    executor = ext.waiting_executor()
    assert executor.submit(lambda a, b=0: a + b, 2, b=3).result(5) == 5
    failing = executor.submit(lambda: 1 / 0)
    with pytest.raises(ZeroDivisionError):
        failing.result(5)
    names = executor.submit(lambda: threading.current_thread().name).result(5)
    assert names == "waiting-work"
    assert list(executor.map(lambda x: x * x, range(4))) == [0, 1, 4, 9]


def test_work_runs_off_the_loop_thread():
    async def main():
        return await ext.worker_ident(), threading.get_ident()

    worker, loop_thread = asyncio.run(main())
    assert worker != loop_thread


@pytest.mark.parametrize("kind, python_type", [
    ("ValueError", ValueError),
    ("TypeError", TypeError),
    ("KeyError", KeyError),
    ("NotFoundError", FileNotFoundError),
    ("PermissionError", PermissionError),
    ("OSError", OSError),
    ("TimeoutError", TimeoutError),
    ("RuntimeError", RuntimeError),
    ("CancelledError", asyncio.CancelledError),
])
def test_cpp_errors_arrive_as_python_types(kind, python_type):
    async def main():
        with pytest.raises(python_type) as info:
            await ext.fail_with(kind, "went wrong 한")
        return info.value

    error = asyncio.run(main())
    assert type(error) is python_type
    if python_type is not KeyError:
        assert str(error) == "went wrong 한"


def test_cancellation_reaches_the_work_and_propagates():
    async def main():
        started, seen = ext.cancel_stats()
        task = asyncio.create_task(ext.wait_for_cancel(30_000))
        await until(lambda: ext.cancel_stats()[0] == started + 1)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        assert task.cancelled()
        await until(lambda: ext.cancel_stats()[1] == seen + 1)

    asyncio.run(main())


def test_wait_for_timeout_cancels_the_work():
    async def main():
        _, seen = ext.cancel_stats()
        with pytest.raises((asyncio.TimeoutError, TimeoutError)):
            await asyncio.wait_for(ext.wait_for_cancel(30_000), 0.05)
        await until(lambda: ext.cancel_stats()[1] == seen + 1)

    asyncio.run(main())


def test_thrown_cancelled_error_is_never_swallowed():
    async def main():
        started, seen = ext.cancel_stats()
        coro = ext.wait_for_cancel(30_000)
        future = coro.send(None)  # the step a task takes: the executor future is yielded
        assert asyncio.isfuture(future)
        await until(lambda: ext.cancel_stats()[0] == started + 1)
        error = asyncio.CancelledError("stop")
        with pytest.raises(asyncio.CancelledError) as info:
            coro.throw(error)
        assert info.value is error
        assert future.cancelled()
        await until(lambda: ext.cancel_stats()[1] == seen + 1)
        with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
            coro.send(None)

    asyncio.run(main())


def test_throw_into_a_fresh_coroutine_raises_it():
    for coro in (ext.add_later(1, 2), ext.immediate_upper("a")):
        error = KeyError("k")
        with pytest.raises(KeyError) as info:
            coro.throw(error)
        assert info.value is error
        with pytest.raises(RuntimeError):
            coro.send(None)


def test_interrupts_pass_through_as_exceptions():
    def stop():
        raise SystemExit(3)

    def interrupt():
        raise KeyboardInterrupt

    with pytest.raises(SystemExit) as info:
        asyncio.run(ext.worker_call(stop))
    assert info.value.code == 3

    coro = ext.immediate_call(interrupt)
    with pytest.raises(KeyboardInterrupt):
        coro.send(None)

    def cancelled():
        raise asyncio.CancelledError("from the host")

    with pytest.raises(asyncio.CancelledError, match="from the host"):
        asyncio.run(ext.worker_call(cancelled))


def test_argument_errors_happen_at_call_time():
    # No loop is running here: the check comes before any coroutine exists.
    with pytest.raises(TypeError, match=r"argument 'a' must be int, not str"):
        ext.add_later("1", 2)
    with pytest.raises(TypeError, match=r"argument 'b' must be int, not bool"):
        ext.add_later(1, True)
    with pytest.raises(TypeError, match=r"argument 'text' must be str, not bytes"):
        ext.immediate_upper(b"x")


def test_first_step_needs_a_running_loop():
    coro = ext.add_later(1, 2)
    with pytest.raises(RuntimeError, match="no running event loop"):
        coro.send(None)


def test_immediate_result_is_stop_iteration_value():
    coro = ext.immediate_call(lambda: (1, 2))
    with pytest.raises(StopIteration) as info:
        coro.send(None)
    assert info.value.value == (1, 2)  # a tuple result is not unpacked
    coro = ext.immediate_upper("a")
    with pytest.raises(TypeError, match="non-None"):
        coro.send(1)
    with pytest.raises(StopIteration) as info:
        coro.send(None)  # still unstarted, as a Python coroutine would be
    assert info.value.value == "A"


def test_many_calls_gathered():
    async def main():
        return await asyncio.gather(*[ext.add_later(i, i) for i in range(200)])

    assert asyncio.run(main()) == [2 * i for i in range(200)]


def test_work_awaits_a_host_coroutine_on_the_loop():
    async def main():
        loop_thread = threading.get_ident()
        seen = {}

        async def host(text):
            seen["thread"] = threading.get_ident()
            await asyncio.sleep(0.01)
            return text + "!"

        result = await ext.call_host(host, "안녕")
        assert seen["thread"] == loop_thread

        async def failing(text):
            raise ValueError("host failed: " + text)

        with pytest.raises(ValueError, match="host failed: x"):
            await ext.call_host(failing, "x")

        async def wrong_kind(text):
            return 7

        with pytest.raises(TypeError, match="argument 'result' must be str, not int"):
            await ext.call_host(wrong_kind, "x")

        # Any awaitable, not only a coroutine, can be handed over. It is made on
        # the worker thread, so it must not need a running loop there.
        loop = asyncio.get_running_loop()

        def future_returning(text):
            fut = loop.create_future()
            loop.call_soon_threadsafe(fut.set_result, text * 2)
            return fut

        assert await ext.call_host(future_returning, "ab") == "abab"
        return result

    assert asyncio.run(main()) == "안녕!"


def test_a_host_coroutine_that_is_cancelled_reaches_the_work_as_asyncio_cancellation():
    # Not concurrent.futures' CancelledError, an ordinary Exception that a
    # guard catching Exception would swallow.
    async def main():
        async def cancelled_itself(text):
            raise asyncio.CancelledError()

        with pytest.raises(asyncio.CancelledError):
            await ext.call_host(cancelled_itself, "x")

    asyncio.run(main())


def test_cancelling_the_call_cancels_the_awaited_host_coroutine():
    async def main():
        state = {"started": False, "cancelled": False}

        async def host(text):
            state["started"] = True
            try:
                await asyncio.sleep(30)
            except asyncio.CancelledError:
                state["cancelled"] = True
                raise
            return text

        task = asyncio.create_task(ext.call_host(host, "x"))
        await until(lambda: state["started"])
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        await until(lambda: state["cancelled"])

    asyncio.run(main())


def test_blocking_await_from_another_thread_and_refusal_on_the_loop_thread():
    async def host(text):
        await asyncio.sleep(0.01)
        return text.upper()

    async def main():
        loop = asyncio.get_running_loop()
        result = await loop.run_in_executor(None, ext.call_host_blocking, loop, host, "abc")
        with pytest.raises(RuntimeError, match="own thread"):
            ext.call_host_blocking(loop, host, "abc")
        return result

    assert asyncio.run(main()) == "ABC"


@pytest.mark.parametrize("running", [True, False], ids=["stopped-while-it-ran", "never-ran"])
def test_a_wait_on_a_loop_that_closes_ends_with_the_stop(running):
    # The loop ends (stopped, then closed, as asyncio.run leaves it) while a
    # thread waits on it for a host coroutine that it neither finished nor
    # cancelled: the wait ends as a cancellation, never with a result.
    loop = asyncio.new_event_loop()
    runner = threading.Thread(target=loop.run_forever, daemon=True)
    started = threading.Event()

    async def host(text):
        started.set()
        await asyncio.sleep(3600)
        return text

    outcome = []

    def wait():
        try:
            outcome.append(ext.call_host_blocking(loop, host, "x"))
        except BaseException as e:  # noqa: B902 - the outcome itself is checked
            outcome.append(e)

    # Daemon: on the unmended bridge it never returns.
    waiter = threading.Thread(target=wait, daemon=True)
    if running:
        runner.start()
        waiter.start()
        assert started.wait(10)
        loop.call_soon_threadsafe(loop.stop)
        runner.join(10)
    else:
        waiter.start()
        # Submitted to a loop that is not running: the call waits in its queue.
        deadline = time.monotonic() + 10
        while not loop._ready and time.monotonic() < deadline:
            time.sleep(0.01)
        assert loop._ready
    loop.close()
    waiter.join(30)
    assert not waiter.is_alive(), "the wait outlived its loop"
    assert len(outcome) == 1 and isinstance(outcome[0], asyncio.CancelledError), outcome
