"""PostgreSQL servers older than Debian's, and stores on them.

scripts/setup-tests.d/10-older-postgres, a step of the test command's set-up
(scripts/setup-tests), installs the server binaries of PostgreSQL 12 and 13
in /opt/older-postgres/<major> ($OLDER_POSTGRES_PREFIX/<major> where that is
set). An OlderServer is a throw-away cluster of one of them, run as the
postgres system user (the server refuses root) in a temporary folder that
holds its data, log and Unix socket, on a free port; psql is Debian's, which
speaks to these servers as well. Neither server has pgvector, so a store
made on one has host/schema.sql adapted to do without it (see
SCHEMA_ADAPTATIONS): its vector columns hold plain arrays and nothing searches
by them, which is enough for whatever reads and writes rows by their other
columns (a removal, for one).
"""
import os
import re
import secrets

import dbtools
import modeltools

_store = modeltools.load_module("older_servers_store_conftest",
                                os.path.join(os.path.dirname(os.path.abspath(__file__)), "store", "conftest.py"))

PREFIX = os.environ.get("OLDER_POSTGRES_PREFIX") or "/opt/older-postgres"
TOOLS = ("initdb", "pg_ctl", "postgres")


def server_bin(major):
    """The folder of PostgreSQL `major`'s server binaries, or None where they are not installed."""
    folder = os.path.join(PREFIX, str(major), "bin")
    if all(os.access(os.path.join(folder, tool), os.X_OK) for tool in TOOLS):
        return folder
    return None


def not_installed(major):
    """Why there is no server of `major`: a test's reason to skip."""
    return f"PostgreSQL {major} server binaries are not installed (scripts/setup-tests.d/10-older-postgres says why)"


class OlderServer(_store.PrivateServer):
    """A throw-away cluster of PostgreSQL `major` (12 or 13), made by its own initdb."""

    def __init__(self, major):
        self.major = major
        pg_bin = server_bin(major)
        if pg_bin is None:
            raise RuntimeError(not_installed(major))
        super().__init__(pg_bin=pg_bin, prefix=f"docmill-pg{major}-")
        self.bin = pg_bin
        with open(os.path.join(self.data, "postgresql.conf"), "a", encoding="utf-8") as f:
            # Before 14 a password is kept as an md5 hash unless told otherwise,
            # which the scram-sha-256 lines of pg_hba.conf would refuse. The
            # cluster is thrown away, so nothing needs to reach the disk.
            f.write("password_encryption = 'scram-sha-256'\nfsync = off\nsynchronous_commit = off\n"
                    "full_page_writes = off\n")


# host/schema.sql as a server without pgvector takes it: each pattern must
# match (a schema that no longer holds it means these need a look), and its
# matches are replaced.
SCHEMA_ADAPTATIONS = [
    ("the vector extension", r"CREATE EXTENSION IF NOT EXISTS vector;\n", ""),
    ("vector columns", r"\bvector\(:\w+\)", "real[]"),
    ("nearest-neighbour indexes", r"CREATE INDEX IF NOT EXISTS \w+\s+ON document_embeddings USING hnsw [^;]*;\n",
     ""),
]


def adapted_schema():
    """The text of host/schema.sql adapted by SCHEMA_ADAPTATIONS."""
    with open(os.path.join(dbtools.ROOT, "host", "schema.sql"), encoding="utf-8") as f:
        schema = f.read()
    for what, pattern, replacement in SCHEMA_ADAPTATIONS:
        schema, count = re.subn(pattern, replacement, schema)
        if not count:
            raise AssertionError(f"host/schema.sql holds no {what} to adapt for a server without pgvector")
    return schema


def create_store(server, embedding_dim=dbtools.TEST_MODEL_DIM, image_dim=dbtools.CLIP_IMAGE_DIM,
                 prefix="docmill_t_"):
    """A fresh role and database on `server` (an OlderServer) holding the adapted schema, as
    dbtools.create_database makes one; its settings, with `sql(query)` that runs SQL in it."""
    name = prefix + secrets.token_hex(6)
    password = secrets.token_urlsafe(18)
    server.sql(None, stdin=f"CREATE ROLE {name} LOGIN PASSWORD '{password}';\n"
                           f"CREATE DATABASE {name} OWNER {name} ENCODING 'UTF8' TEMPLATE template0;\n")
    server.sql(None, db=name, stdin=f"SET ROLE {name};\n" + adapted_schema(),
               variables={"embedding_dim": embedding_dim, "image_dim": image_dim})
    return {"name": name, "user": name, "password": password, "port": server.port, "socket_dir": server.dir,
            "embedding_dim": embedding_dim, "image_dim": image_dim,
            "sql": lambda query: server.sql(query, db=name)}


def drop_store(db):
    dbtools.drop_database(db)
