"""Pool manager, shared-pool functions and store start-up against the real server.

Pool state is process-wide, so most cases run in a fresh interpreter (py_child).
"""
import json

import pytest

PRELUDE = """
import json, threading, time
import plugins.rag.docmill as d
def backends(expect=None):
    # Server sessions of this test's role, counted on a direct connection of its
    # own; sessions closed a moment ago may take a while to end on a busy
    # machine, so with `expect` the count is taken again until it is reached
    # (the last count after 30 s).
    deadline = time.monotonic() + 30
    while True:
        time.sleep(0.5)
        w = d.PostgreSQLWrapper()
        c = w.get_connection()
        cur = c.cursor()
        cur.execute("SELECT count(*) FROM pg_stat_activity WHERE usename = current_user AND pid <> pg_backend_pid()")
        n = cur.fetchone()[0]
        w.return_connection(c)
        if expect is None or n == expect or time.monotonic() > deadline:
            return n
"""


def run(py_child, body):
    out = py_child(PRELUDE + body).stdout
    return json.loads(out.strip().splitlines()[-1]), out


def test_thread_keyed_checkout_and_closed_connection_drop(db, py_child):
    result, _ = run(py_child, """
a = d.get_pool_connection(); b = d.get_pool_connection()
other = {}
t = threading.Thread(target=lambda: other.update(c=d.get_pool_connection())); t.start(); t.join()
cur = a.cursor(); cur.execute("SELECT current_setting(%s)", ["application_name"])
app = cur.fetchone()[0]
tracked = [d._connection_tracking.get(x) for x in (a, other["c"])]
d.return_pool_connection(a)
again = d.get_pool_connection()
again.close()                       # a connection that died while lent
d.return_pool_connection(again)
fresh = d.get_pool_connection()
print(json.dumps({"same": a is b, "other": other["c"] is not a, "app": app, "tracked": tracked,
                  "reused": again is a, "fresh_open": fresh.closed == 0, "fresh_new": fresh is not again,
                  "left": len(d._connection_tracking)}))
""")
    assert result == {"same": True, "other": True, "app": "morvo-doc-mill", "tracked": [True, True],
                      "reused": True, "fresh_open": True, "fresh_new": True, "left": 2}


def test_failed_pool_falls_back_to_a_direct_connection_closed_on_return(db, py_child):
    db["write_conf"]({"DB_POOL_MAX_SIZE": "12.5"})
    result, out = run(py_child, """
before = backends()
c = d.get_pool_connection()
tracked = d._connection_tracking.get(c)
d.return_pool_connection(c)
print(json.dumps({"tracked": tracked, "closed": c.closed, "left": len(d._connection_tracking),
                  "leaked": backends(before) - before, "pools": {k: v is None for k, v in d.DBPoolManager().pools.items()}}))
""")
    assert result == {"tracked": False, "closed": 1, "left": 0, "leaked": 0, "pools": {"doc-mill": True}}
    assert "❌ DB 풀 'doc-mill' 생성 실패: " in out
    assert "ERROR: ⚠️ 풀 연결 실패로 직접 연결 사용 중" in out
    assert "(타입: False)" in out


def test_thousand_take_give_cycles_leak_no_server_connection(db, py_child):
    result, _ = run(py_child, """
store = d.get_global_postgresql()[0]
def cycles(n):
    for i in range(n):
        c = d.get_pool_connection(); c.cursor().execute("SELECT 1"); d.return_pool_connection(c)
        s = store.get_connection(); store.return_connection(s)
def run_threads(per_thread):
    ts = [threading.Thread(target=cycles, args=(per_thread,)) for _ in range(4)]
    [t.start() for t in ts]; [t.join() for t in ts]
run_threads(5)
warm = backends()
run_threads(250)
after = backends(warm)
d.DBPoolManager().close_all_pools()
print(json.dumps({"warm": warm, "after": after, "closed_all": backends(0), "tracked": len(d._connection_tracking)}))
""")
    # Two pools of at least 8 connections each, plus one per thread beyond that at most.
    assert result["after"] == result["warm"] <= 2 * 8 + 2 * 4
    assert result["closed_all"] == 0 and result["tracked"] == 0


def test_manager_is_one_object_and_sizes_from_settings(db, py_child):
    db["write_conf"]({"DB_POOL_MAX_SIZE": "3"})
    result, out = run(py_child, """
m = d.DBPoolManager()
same = m is d.DBPoolManager() is d.get_db_pool_manager() is d._db_pool_manager
pool = m.get_or_create_pool()
print(json.dumps({"same": same, "sizing": m.get_pool_config(), "default": list(m.pools),
                  "again": m.get_or_create_pool() is pool, "config": list(m.config)}))
""")
    assert result == {"same": True, "sizing": {"min_conn": 3, "max_conn": 3}, "default": ["default"], "again": True,
                      "config": ["host", "port", "user", "password", "database", "connect_timeout", "keepalives",
                                 "keepalives_idle", "keepalives_interval", "keepalives_count"]}
    assert out.count("🔧 DBPoolManager 초기화 완료 (main)") == 1
    assert out.count("🔗 DB 풀 'default' 생성 완료 (main) - min=3, max=3") == 1


def test_after_a_server_restart_no_stale_connection_is_lent(private_server, py_child):
    server = private_server["server"]
    result, out = run(py_child, f"""
import subprocess
store = d.get_global_postgresql()[1]
assert store.add(["a"], ["text"], [{{}}], [[1.0] * 8])
held = []
def hold():
    held.append(d.get_pool_connection())
ts = [threading.Thread(target=hold) for _ in range(3)]
[t.start() for t in ts]; [t.join() for t in ts]
for c in held:
    c.cursor().execute("SELECT 1")
# Give them back from their own threads so the pool keeps them.
def give(c): d.return_pool_connection(c)
ts = [threading.Thread(target=give, args=(c,)) for c in held]; [t.start() for t in ts]; [t.join() for t in ts]
subprocess.run(["runuser", "-u", "postgres", "--", "/usr/lib/postgresql/15/bin/pg_ctl", "-D", {server.data!r},
                "-m", "fast", "-w", "restart", "-l", {server.dir + '/log'!r}], check=True, capture_output=True)
outcomes = []
for i in range(15):
    c = d.get_pool_connection()
    try:
        c.cursor().execute("SELECT 1")
        outcomes.append("ok")
    except d.OperationalError:
        outcomes.append("stale:%d" % c.closed)
    d.return_pool_connection(c)
# The store tests each connection before use: every operation succeeds.
docs = [store.get()["documents"] for _ in range(6)]
print(json.dumps({{"outcomes": outcomes, "docs": docs}}))
""")
    # The pool drops the connections whose sessions the restart ended before
    # lending them: every statement runs on a live one.
    assert result["outcomes"] == ["ok"] * 15
    assert result["docs"] == [["text"]] * 6


def test_init_postgresql_counts_and_force_reset_empties_chunks_and_graph(db, capfd):
    import plugins.rag.docmill as docmill
    client, collection = docmill.init_postgresql()
    assert client is collection is not None
    assert collection.add(["a", "b"], ["x", "y"], [{}, {}], [[1.0] * 8, [0.5] * 8])
    db["sql"]("INSERT INTO graph_entities (name, type, user_id) VALUES ('n', 't', 'u')")
    db["sql"]("INSERT INTO graph_relationships (source_entity_id, target_entity_id, user_id) VALUES (1, 2, 'u')")
    db["sql"]("INSERT INTO graph_communities (name, user_id) VALUES ('c', 'u')")
    db["sql"]("INSERT INTO chat_documents (user_id, filename) VALUES ('u', 'f.pdf')")
    capfd.readouterr()
    assert docmill.init_postgresql() == (client, client)
    assert "Using existing PostgreSQL collection with 2 documents" in capfd.readouterr().out
    assert docmill.init_postgresql(force_init=True) == (client, client)
    out = capfd.readouterr().out
    assert out.index("Removing all existing documents and GraphRAG data from PostgreSQL") < \
        out.index("All documents and GraphRAG data removed from PostgreSQL") < \
        out.index("PostgreSQL document_embeddings table ready with enhanced vector indexing")
    counts = db["sql"]("SELECT (SELECT count(*) FROM document_embeddings), (SELECT count(*) FROM graph_entities), "
                       "(SELECT count(*) FROM graph_relationships), (SELECT count(*) FROM graph_communities), "
                       "(SELECT count(*) FROM chat_documents)")
    assert counts == ["0|0|0|0|1"]


def test_unreachable_database(temp_home, py_child):
    conf = temp_home / ".morvo" / "morvo.conf"
    conf.parent.mkdir(parents=True, exist_ok=True)
    conf.write_text('export DB_PORT="1"\n', encoding="utf-8")
    result, out = run(py_child, """
first = d.init_postgresql()
second = d.init_postgresql()
print(json.dumps({"first": first == (None, None), "second": second[0] is second[1] is not None}))
""")
    assert result == {"first": True, "second": True}
    assert "PostgreSQL initialization error: PostgreSQL 초기화 실패: " in out
    assert "Error counting PostgreSQL documents: " in out


def test_keyed_pool_refuses_unkeyed_connections_and_callers_close_them(db, capfd):
    import plugins.rag.docmill as docmill
    kw = dict(host="localhost", port=db["port"], user=db["user"], password=db["password"], dbname=db["name"])
    pool, other = docmill.ConnectionPool(1, 3, **kw), docmill.ConnectionPool(0, 1, **kw)
    try:
        a = pool.getconn(7)
        assert pool.getconn(7) is a and pool.getconn(8) is not a
        stranger = other.getconn(1)
        with pytest.raises(docmill.PoolError, match="trying to put unkeyed connection"):
            pool.putconn(stranger, 7)
        # The store gives a stranger back, is refused, and closes it without raising.
        store = docmill.PostgreSQLWrapper(pool)
        capfd.readouterr()
        store.return_connection(stranger)
        assert stranger.closed == 1
        assert "PostgreSQLWrapper 연결 반환 실패" not in capfd.readouterr().out
        pool.putconn(a, 7)
        assert pool.getconn(9) is a  # kept for reuse
        with pytest.raises(docmill.PoolError, match="exhausted"):
            pool.getconn(10), pool.getconn(11)
    finally:
        pool.closeall()
        other.closeall()
    with pytest.raises(docmill.PoolError, match="closed"):
        pool.getconn(1)


def test_host_lookup_errors_and_interrupts(db, py_child):
    result, out = run(py_child, """
import plugins.rag.docmill._core as core
def failing(name, default=None):
    raise ValueError("lookup broke")
core.getVarVal = failing
plain = d.get_pool_connection()
def interrupting(name, default=None):
    raise KeyboardInterrupt()
core.getVarVal = interrupting
try:
    d.get_pool_connection()
    interrupted = False
except KeyboardInterrupt:
    interrupted = True
print(json.dumps({"plain": plain is None, "interrupted": interrupted}))
""")
    assert result == {"plain": True, "interrupted": True}
    assert "연결 풀에서 연결 가져오기 실패: lookup broke" in out
    assert "직접 연결도 실패: lookup broke" in out
