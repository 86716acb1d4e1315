"""The client never waits on a lock of its own while holding the GIL: other
Python threads keep running while one connection is busy."""
import threading
import time

import pytest


class Ticker:
    """A Python thread that notes the longest pause between its 10 ms ticks."""

    def __init__(self):
        self.stop = threading.Event()
        self.gaps = []
        self.thread = threading.Thread(target=self._run)

    def _run(self):
        last = time.monotonic()
        while not self.stop.is_set():
            time.sleep(0.01)
            now = time.monotonic()
            self.gaps.append(now - last)
            last = now

    def __enter__(self):
        self.thread.start()
        time.sleep(0.05)
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join()


@pytest.mark.parametrize("operation", ["autocommit", "commit", "execute"])
def test_waiting_for_a_busy_connection_keeps_other_threads_running(db, wait_until, operation):
    import plugins.rag.docmill as docmill
    kw = dict(host="localhost", port=db["port"], user=db["user"], password=db["password"], dbname=db["name"])
    pool = docmill.ConnectionPool(1, 1, **kw)
    conn = pool.getconn(1)
    started = threading.Event()
    errors = []

    def long_query():
        try:
            cur = conn.cursor()
            started.set()
            cur.execute("SELECT pg_sleep(2)")
        except BaseException as e:  # reported below
            errors.append(e)

    try:
        query = threading.Thread(target=long_query)
        query.start()
        assert started.wait(30)
        assert wait_until(lambda: db["sql"](f"SELECT count(*) FROM pg_stat_activity WHERE datname = '{db['name']}' "
                                            "AND state = 'active' AND query = 'SELECT pg_sleep(2)'") == ["1"], 30)
        with Ticker() as ticker:
            t0 = time.monotonic()
            if operation == "autocommit":
                conn.autocommit = True
            elif operation == "commit":
                conn.commit()
            else:
                conn.cursor().execute("SELECT 1")
            waited = time.monotonic() - t0
        query.join()
        assert errors == []
        assert waited > 0.3, "the call did not wait for the running statement"
        # Holding the GIL through the wait would stall the ticker for the
        # statement's remaining time; 0.4 s leaves room for a busy machine.
        assert max(ticker.gaps) < 0.4, f"another thread stalled for {max(ticker.gaps):.3f}s"
        if operation == "autocommit":
            assert conn.autocommit is True
    finally:
        conn.rollback()
        conn.autocommit = False
        pool.closeall()
