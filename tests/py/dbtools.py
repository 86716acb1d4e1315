"""Throw-away databases and Redis servers for tests.

A test database is a role and a database of their own on the local PostgreSQL
server (port 5433, started by scripts/services), made with a random password
and the schema of host/schema.sql at the vector widths the test asks for: the
store tests use tiny hand-made vectors, the ingestion tests the 32-wide vectors
of the generated test models. A private redis-server on a free port keeps the
status records of one test session apart from every other user of the machine.
"""
import os
import secrets
import shutil
import socket
import subprocess
import tempfile
import time

ROOT = os.environ.get("DOCMILL_ROOT", os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))
PG_BIN = "/usr/lib/postgresql/15/bin"
PG_SOCKET = "/var/run/postgresql"
PG_PORT = 5433

# Width of the generated test models' vectors (tools/model_fixtures/make_models.py).
TEST_MODEL_DIM = 32
# Width of the image vectors: the CLIP ViT-B/32 image model.
CLIP_IMAGE_DIM = 512


def psql(sql, db="postgres", port=PG_PORT, socket_dir=PG_SOCKET, variables=None, stdin=None, timeout=120):
    """Runs SQL as the server's superuser over the Unix socket; returns the rows as text lines."""
    cmd = ["runuser", "-u", "postgres", "--", f"{PG_BIN}/psql", "-X", "-q", "-At", "-h", socket_dir,
           "-p", str(port), "-d", db, "-v", "ON_ERROR_STOP=1"]
    for k, v in (variables or {}).items():
        cmd += ["-v", f"{k}={v}"]
    if sql is not None:
        cmd += ["-c", sql]
    env = dict(os.environ, PGOPTIONS="-c client_min_messages=warning")
    proc = subprocess.run(cmd, input=stdin, capture_output=True, text=True, env=env, timeout=timeout)
    if proc.returncode != 0:
        raise AssertionError(f"psql failed: {proc.stderr}")
    return [line for line in proc.stdout.splitlines() if line]


# Database encodings a test may ask for, with the locale each needs: SQL_ASCII
# is what initdb gives under the C locale (text stored as the client's bytes);
# EUC_KR takes the C locale too, no Korean locale of that encoding being made.
ENCODINGS = {"UTF8": "", "SQL_ASCII": " LC_COLLATE 'C' LC_CTYPE 'C'", "EUC_KR": " LC_COLLATE 'C' LC_CTYPE 'C'"}


def create_database(embedding_dim, image_dim, port=PG_PORT, socket_dir=PG_SOCKET, prefix="docmill_t_",
                    encoding="UTF8"):
    """A fresh role and database (in `encoding`, one of ENCODINGS) with the schema applied at the
    given widths; returns its settings."""
    name = prefix + secrets.token_hex(6)
    password = secrets.token_urlsafe(18)
    psql(None, port=port, socket_dir=socket_dir, stdin=(
        f"CREATE ROLE {name} LOGIN PASSWORD '{password}';\n"
        f"CREATE DATABASE {name} OWNER {name} ENCODING '{encoding}'{ENCODINGS[encoding]} TEMPLATE template0;\n"))
    psql("CREATE EXTENSION IF NOT EXISTS vector", db=name, port=port, socket_dir=socket_dir)
    with open(os.path.join(ROOT, "host", "schema.sql"), encoding="utf-8") as f:
        schema = f.read()
    psql(None, db=name, port=port, socket_dir=socket_dir, stdin=f'SET ROLE {name};\n' + schema,
         variables={"embedding_dim": embedding_dim, "image_dim": image_dim})
    return {"name": name, "user": name, "password": password, "port": port, "socket_dir": socket_dir,
            "embedding_dim": embedding_dim, "image_dim": image_dim}


def drop_database(db):
    psql(None, port=db["port"], socket_dir=db["socket_dir"], stdin=(
        f"SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = '{db['name']}';\n"
        f"DROP DATABASE IF EXISTS {db['name']};\n"
        f"DROP ROLE IF EXISTS {db['user']};\n"))


def session_database(embedding_dim, image_dim, prefix="docmill_t_"):
    """A session fixture's body: a fresh database on the shared server with `sql(query)` to run SQL in
    it, dropped when the session ends."""
    db = create_database(embedding_dim, image_dim, prefix=prefix)
    db["sql"] = lambda q: psql(q, db=db["name"])
    yield db
    drop_database(db)


def conf_text(db, extra=None):
    """morvo.conf lines that point docmill at `db`."""
    lines = [f'export DB_HOST="localhost"', f'export DB_PORT="{db["port"]}"', f'export DB_USER="{db["user"]}"',
             f'export DB_PASSWORD="{db["password"]}"', f'export DB_NAME="{db["name"]}"']
    for k, v in (extra or {}).items():
        lines.append(f'export {k}="{v}"')
    return "\n".join(lines) + "\n"


def write_conf(home, db, extra=None):
    """Writes the morvo.conf of a test's HOME pointing docmill at `db`; returns its path."""
    conf = home / ".morvo" / "morvo.conf"
    conf.parent.mkdir(parents=True, exist_ok=True)
    conf.write_text(conf_text(db, extra), encoding="utf-8")
    return conf


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# Sockets bound for the life of the test process and never listening: a
# connection to one is refused at once, and no other program can take the port.
_held_ports = []


def closed_port():
    """A loopback port this process holds without listening on it."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    _held_ports.append(s)
    return s.getsockname()[1]


def closed_port_url(path=""):
    """An address on the loopback where nothing listens, nor ever will while the tests run."""
    return f"http://127.0.0.1:{closed_port()}{path}"


class RedisServer:
    """A private redis-server on a free loopback port, without persistence."""

    def __init__(self):
        exe = shutil.which("redis-server")
        if not exe:
            raise AssertionError("redis-server is not installed (scripts/setup)")
        self.dir = tempfile.mkdtemp(prefix="docmill-redis-")
        self.port = free_port()
        self.proc = subprocess.Popen([exe, "--port", str(self.port), "--bind", "127.0.0.1", "--dir", self.dir,
                                      "--save", "", "--appendonly", "no"],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.time() + 10
        while True:
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=0.5):
                    break
            except OSError:
                if time.time() > deadline or self.proc.poll() is not None:
                    self.stop()
                    raise AssertionError("the private redis-server did not start")
                time.sleep(0.05)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=10)
        shutil.rmtree(self.dir, ignore_errors=True)
