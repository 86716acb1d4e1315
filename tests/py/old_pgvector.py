"""A PostgreSQL 15 server with pgvector 0.7.4, the last pgvector without iterative index scans.

From 0.6 the extension reserves the `hnsw` settings prefix, and PostgreSQL 15
then refuses a setting of that prefix the loaded library does not define, so
what a search sends must follow the library, not the version pg_extension
records. The machine's own PostgreSQL has 0.8 (scripts/setup.d/30-pgvector)
and must keep it, so 0.7.4 is built from pgvector's source in
/work/shared/vendor against Debian's server headers and installed, with
DESTDIR, into a copy of Debian's PostgreSQL 15 installation (bin and lib
under usr/lib/postgresql/15, share under usr/share/postgresql/15) that holds
no other pgvector. A server started from the copy's binaries finds the copy's
lib and share folders by their place relative to its own executable, which is
why the binaries are copied, not linked.

The copy is built once per tarball and server version, in a temporary folder
under /var/tmp renamed into place when whole, so later test sessions (and
sessions of other work trees started at the same time) find it ready or make
their own and keep whichever lands first.
"""
import hashlib
import os
import shutil
import subprocess
import tarfile
import tempfile

import dbtools
import modeltools

_store = modeltools.load_module("old_pgvector_store_conftest",
                                os.path.join(os.path.dirname(os.path.abspath(__file__)), "store", "conftest.py"))

VERSION = "0.7.4"
TARBALL = "/work/shared/vendor/pgvector-0.7.4.tar.gz"
PG_CONFIG = "/usr/lib/postgresql/15/bin/pg_config"
PG_LIB = "/usr/lib/postgresql/15"
PG_SHARE = "/usr/share/postgresql/15"
CACHE = "/var/tmp/docmill-old-pgvector"


def missing():
    """Why the server cannot be made here (a test's reason to skip), or None."""
    if not os.path.isfile(TARBALL):
        return f"pgvector {VERSION}'s source {TARBALL} is not there"
    if not os.access(PG_CONFIG, os.X_OK):
        return f"PostgreSQL 15's server headers are not installed ({PG_CONFIG} is missing: postgresql-server-dev-15)"
    headers = _pg_config("--includedir-server")
    pgxs = _pg_config("--pgxs")
    if not os.path.isfile(os.path.join(headers, "postgres.h")) or not os.path.isfile(pgxs):
        return f"PostgreSQL 15's server headers are not installed ({headers}, {pgxs}: postgresql-server-dev-15)"
    return None


def _pg_config(option):
    return subprocess.run([PG_CONFIG, option], check=True, capture_output=True, text=True,
                          timeout=30).stdout.strip()


def _sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def _not_the_machines_pgvector(folder, names):
    # The copy must hold 0.7.4's files only: a vector.so or an upgrade script
    # of 0.8 left beside them would make the server something else.
    return [n for n in names
            if n in ("vector.so", "vector.index.bc", "vector.control") or n.startswith("vector--")
            or (n == "vector" and os.path.basename(folder) == "bitcode")]


def installation():
    """The root of the copy (X, with X/usr/lib/postgresql/15/bin the server's binaries), built when
    this tarball and server version have none yet."""
    server_version = _pg_config("--version").split()[1]  # "PostgreSQL 15.20 (Debian ...)"
    final = os.path.join(CACHE, f"{_sha256(TARBALL)}-pg{server_version}")
    if os.path.isfile(os.path.join(final, ".complete")):
        return final
    os.makedirs(CACHE, exist_ok=True)
    os.chmod(CACHE, 0o755)  # the postgres user walks through it to the binaries
    work = tempfile.mkdtemp(prefix=".build-", dir=CACHE)
    try:
        root = os.path.join(work, "root")
        for source in (os.path.join(PG_LIB, "bin"), os.path.join(PG_LIB, "lib"), PG_SHARE):
            shutil.copytree(source, root + source, symlinks=True, ignore=_not_the_machines_pgvector)
        src = os.path.join(work, "src")
        with tarfile.open(TARBALL) as tar:
            if hasattr(tarfile, "data_filter"):
                tar.extractall(src, filter="data")
            else:
                tar.extractall(src)
        src = os.path.join(src, f"pgvector-{VERSION}")
        # No -march=native (OPTFLAGS empty), as the machine's own pgvector is built.
        make = ["make", "-C", src, f"PG_CONFIG={PG_CONFIG}", "OPTFLAGS="]
        for step in ([f"-j{min(os.cpu_count() or 2, 8)}"], ["install", f"DESTDIR={root}"]):
            proc = subprocess.run(make + step, capture_output=True, text=True, timeout=900,
                                  stdin=subprocess.DEVNULL)
            if proc.returncode != 0:
                raise AssertionError(f"pgvector {VERSION}: make {' '.join(step)} failed:\n"
                                     f"{proc.stdout[-4000:]}\n{proc.stderr[-4000:]}")
        control = os.path.join(root + PG_SHARE, "extension", "vector.control")
        with open(control, encoding="utf-8") as f:
            if f"default_version = '{VERSION}'" not in f.read():
                raise AssertionError(f"{control} does not make pgvector {VERSION}")
        for folder, _, _ in os.walk(root):
            # The folders the copy made on its way (usr, usr/lib ...) follow the umask.
            os.chmod(folder, os.stat(folder).st_mode | 0o755)
        open(os.path.join(root, ".complete"), "w").close()
        try:
            os.rename(root, final)
        except OSError:
            # Another session's copy landed first; it is as good as this one.
            if not os.path.isfile(os.path.join(final, ".complete")):
                raise
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return final


def server_bin():
    return installation() + os.path.join(PG_LIB, "bin")


class Server(_store.PrivateServer):
    """A throw-away PostgreSQL 15 cluster whose pgvector is 0.7.4."""

    def __init__(self):
        super().__init__(pg_bin=server_bin(), prefix="docmill-pgvector074-")
        with open(os.path.join(self.data, "postgresql.conf"), "a", encoding="utf-8") as f:
            # Thrown away after the test: nothing needs to reach the disk.
            f.write("fsync = off\nsynchronous_commit = off\nfull_page_writes = off\n")


def create_store(server):
    """A store database on `server` as the store tests make one (host/schema.sql at their vector
    widths), with `sql(query)` that runs SQL in it; its pgvector is checked to be 0.7.4."""
    db = _store.create_database(port=server.port, socket_dir=server.dir)
    db["sql"] = lambda query: server.sql(query, db=db["name"])
    recorded = db["sql"]("SELECT extversion FROM pg_extension WHERE extname = 'vector'")
    if recorded != [VERSION]:
        raise AssertionError(f"the store's pgvector is {recorded}, not {VERSION}")
    return db
