"""Database fixtures of the store tests.

Every test session gets a database and a login role of its own on the local
server (port 5433, started by scripts/test), created with a random password and
the schema of host/schema.sql at small vector widths (hand-made test vectors). The
test's temporary HOME carries a morvo.conf that points docmill at them, so the
tests never touch the platform's own database and sessions of other work trees
can run beside them. A further fixture starts a private server of its own for
tests that must stop and restart it.
"""
import os
import shutil
import subprocess
import tempfile
import time

import pytest

import dbtools
from dbtools import PG_BIN, PG_PORT, PG_SOCKET, conf_text, drop_database, psql, write_conf

EMBEDDING_DIM = 8
IMAGE_DIM = 4


def create_database(port=PG_PORT, socket_dir=PG_SOCKET):
    return dbtools.create_database(EMBEDDING_DIM, IMAGE_DIM, port=port, socket_dir=socket_dir)


@pytest.fixture(scope="session")
def store_db():
    db = create_database()
    yield db
    drop_database(db)


@pytest.fixture
def db(store_db, temp_home):
    """The session database, configured in this test's HOME, with empty tables."""
    conf = write_conf(temp_home, store_db)
    psql("TRUNCATE document_embeddings, chat_documents, graph_entities, graph_relationships, graph_communities",
         db=store_db["name"])
    store_db = dict(store_db)
    store_db["sql"] = lambda q: psql(q, db=store_db["name"])
    store_db["write_conf"] = lambda extra: conf.write_text(conf_text(store_db, extra), encoding="utf-8")
    return store_db


_free_port = dbtools.free_port


class PrivateServer:
    """A throw-away PostgreSQL cluster that a test may stop and start at will (of the server
    binaries in `pg_bin`, Debian's by default)."""

    def __init__(self, pg_bin=PG_BIN, prefix="docmill-pg-"):
        self.pg_bin = pg_bin
        self.dir = tempfile.mkdtemp(prefix=prefix)
        shutil.chown(self.dir, "postgres", "postgres")
        self.data = os.path.join(self.dir, "data")
        self.log = os.path.join(self.dir, "log")
        self.port = _free_port()
        self._pg("initdb", "-D", self.data, "-U", "postgres", "--encoding=UTF8", "--locale=C.UTF-8",
                 "--auth-local=peer", "--auth-host=scram-sha-256")
        with open(os.path.join(self.data, "postgresql.conf"), "a", encoding="utf-8") as f:
            f.write(f"port = {self.port}\nlisten_addresses = 'localhost'\n"
                    f"unix_socket_directories = '{self.dir}'\nmax_connections = 100\n")

    def _pg(self, tool, *args):
        subprocess.run(["runuser", "-u", "postgres", "--", f"{self.pg_bin}/{tool}", *args], check=True,
                       capture_output=True, timeout=120, stdin=subprocess.DEVNULL)

    def start(self):
        self._pg("pg_ctl", "-D", self.data, "-l", self.log, "-w", "start")

    def stop(self):
        self._pg("pg_ctl", "-D", self.data, "-m", "fast", "-w", "stop")

    def restart(self):
        self._pg("pg_ctl", "-D", self.data, "-l", self.log, "-m", "fast", "-w", "restart")

    def sql(self, query, db="postgres", stdin=None, variables=None):
        """Runs SQL as the server's superuser (see dbtools.psql); the rows as text lines."""
        return dbtools.psql(query, db=db, port=self.port, socket_dir=self.dir, stdin=stdin, variables=variables)

    def log_size(self):
        """Where the server's log ends now: log_since() reads what it writes after."""
        return os.path.getsize(self.log)

    def log_since(self, offset):
        with open(self.log, encoding="utf-8", errors="replace") as f:
            f.seek(offset)
            return f.read()

    def remove(self):
        try:
            self.stop()
        except subprocess.CalledProcessError:
            pass
        shutil.rmtree(self.dir, ignore_errors=True)


@pytest.fixture
def private_server(temp_home):
    """A private server with a test database, configured in this test's HOME."""
    server = PrivateServer()
    server.start()
    try:
        db = create_database(port=server.port, socket_dir=server.dir)
        write_conf(temp_home, db)
        db["server"] = server
        db["sql"] = lambda q: psql(q, db=db["name"], port=server.port, socket_dir=server.dir)
        yield db
    finally:
        server.remove()


def make_vec(*values):
    """A test vector of EMBEDDING_DIM numbers (missing ones are 0)."""
    out = list(values) + [0.0] * (EMBEDDING_DIM - len(values))
    return [float(v) for v in out[:EMBEDDING_DIM]]


@pytest.fixture(autouse=True)
def _store_names(request):
    # Test modules reach the helpers as globals without importing this file.
    mod = request.module
    mod.vec = make_vec
    mod.EMBEDDING_DIM = EMBEDDING_DIM
    mod.IMAGE_DIM = IMAGE_DIM


@pytest.fixture
def wait_until():
    def wait(predicate, timeout=10.0):
        end = time.time() + timeout
        while time.time() < end:
            if predicate():
                return True
            time.sleep(0.05)
        return predicate()
    return wait
