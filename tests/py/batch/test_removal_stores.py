"""A removal on any store it may be given: a database whose encoding is
SQL_ASCII (the server reverses a text's bytes, not its characters), and a
store made by an earlier version, without the reversed source's index, on
this server or on one before PostgreSQL 14. Rows stored through another
spelling of the library go with their file in either, whatever their filename
column holds, and on the earlier store the look for them reads the table at
most once per group of documents, saying once per process how to bring the
store up to date."""
import json
import os

import pytest

import dbtools
import modeltools

HERE = os.path.dirname(__file__)
_faults = modeltools.load_module("removal_stores_faults", os.path.join(HERE, "test_removal_faults.py"))
_cost = modeltools.load_module("removal_stores_cost", os.path.join(HERE, "test_removal_cost.py"))
QUIET, hidden, rows_read = _faults.QUIET, _faults.hidden, _cost.rows_read

SQL_ASCII, EUC_KR, EARLIER = "SQL_ASCII", "EUC_KR", "without the reversed source's index"
OLDER = EARLIER + ", on a server before 14"
SQL_ASCII_EARLIER, SQL_ASCII_OLDER = SQL_ASCII + " " + EARLIER, SQL_ASCII + " " + OLDER
EUC_KR_EARLIER, EUC_KR_OLDER = EUC_KR + " " + EARLIER, EUC_KR + " " + OLDER
NAMESAKE = "an index of the reversed source's name over the source"
CURRENT = "as host/schema.sql makes it"

# A store made before the reversed source's index is likely to sit on an older
# server. What such a server does differently to the removal's SQL is refuse a
# field position below 1 ("field position must be greater than zero", before
# PostgreSQL 14), which the removal knows by the version the server gives:
# functions of the same signatures in a schema searched before pg_catalog
# stand in for both, so the path a server before 14 takes runs on this one
# with pgvector (test_removal_older_servers.py runs removals on real 12 and
# 13 servers, which have none).
OLDER_SERVER = """CREATE SCHEMA older_server;
GRANT USAGE ON SCHEMA older_server TO {role};
CREATE FUNCTION older_server.split_part(text, text, integer) RETURNS text LANGUAGE plpgsql IMMUTABLE STRICT AS $$
BEGIN
  IF $3 < 1 THEN
    RAISE EXCEPTION 'field position must be greater than zero' USING ERRCODE = 'invalid_parameter_value';
  END IF;
  RETURN pg_catalog.split_part($1, $2, $3);
END $$;
CREATE FUNCTION older_server.current_setting(text) RETURNS text LANGUAGE sql STABLE STRICT AS $$
  SELECT CASE WHEN $1 = 'server_version_num' THEN '130023' ELSE pg_catalog.current_setting($1) END
$$;
ALTER DATABASE {name} SET search_path = "$user", public, older_server, pg_catalog;
"""


def stand_in_an_older_server(db):
    dbtools.psql(None, db=db["name"], stdin=OLDER_SERVER.format(role=db["user"], name=db["name"]))
    # Seen from the store's own role, as the module connects.
    asked = f"SET ROLE {db['user']}; SELECT split_part('a/b', '/', -1)"
    with pytest.raises(AssertionError, match="field position must be greater than zero"):
        db["sql"](asked)
    assert db["sql"](asked.replace("-1", "2")) == ["b"]
    assert db["sql"](f"SET ROLE {db['user']}; SELECT current_setting('server_version_num')") == ["130023"]


@pytest.fixture(scope="session")
def stores(clip_tool):
    """The stores of these tests, each made when first asked for and dropped at the session's end."""
    made = {}

    def get(kind):
        if kind not in made:
            encoding = next((e for e in (SQL_ASCII, EUC_KR) if kind.startswith(e)), "UTF8")
            db = dbtools.create_database(dbtools.TEST_MODEL_DIM, clip_tool.PROJECTION_DIM, encoding=encoding)
            # psql speaks an EUC_KR store's own encoding unless told otherwise, and a
            # query is read in the encoding spoken before it arrives.
            spoken = "SET client_encoding = 'UTF8';\n" if kind.startswith(EUC_KR) else ""
            db["sql"] = lambda q, name=db["name"], spoken=spoken: dbtools.psql(None, db=name, stdin=spoken + q + ";\n")
            # A fixture that made every store UTF8 would pass the encoding cases unseen.
            assert db["sql"]("SHOW server_encoding") == [encoding], kind
            if kind not in (SQL_ASCII, EUC_KR, CURRENT):
                db["sql"]("DROP INDEX document_embeddings_source_reversed")
            if kind.endswith(OLDER):
                stand_in_an_older_server(db)
            if kind == NAMESAKE:
                db["sql"]("CREATE INDEX document_embeddings_source_reversed ON document_embeddings (source)")
            made[kind] = db
        return made[kind]

    yield get
    for db in made.values():
        dbtools.drop_database(db)


@pytest.fixture
def clip_db(request, stores):
    """The batch runner's database: the store the test is parametrized with."""
    return stores(request.param)


def ingest(batch, paths, root):
    [summary] = batch.run(f"out(batch({[str(p) for p in paths]!r}, user_id='kim'))", env={"RAG_DOCS_PATH": str(root)})
    assert summary["success"] == len(paths), summary


def rows_under(batch, folder):
    return batch.db["sql"](f"SELECT source, count(*) FROM document_embeddings WHERE source LIKE '{folder}/%' "
                           "GROUP BY source ORDER BY source")


def warnings(batch):
    """The run's log lines that say how to bring the store up to date."""
    return [line for line in batch.lines() if "WARNING" in line and "host/schema.sql" in line]


FORMS = {"all users": "p.remove_documents({names!r}, all_users=True)", "kim's": "p.remove_documents({names!r}, 'kim')"}
NAMES = ["사업 계획서 초안.txt", "보고서 𝄞 😀.md"]


def store_through_link(batch, make_text, tmp_path, name):
    """kim's file `name`, ingested through a link to the library; the file and the link."""
    path = batch.docs / "kim" / name
    path.parent.mkdir()
    path.write_text(make_text(2), encoding="utf-8")
    link = tmp_path / "docs-link"
    os.symlink(batch.docs, link)
    ingest(batch, [link / "kim" / name], link)
    return path, link


def remove_by(batch, form, name):
    """kim's file `name` removed in `form` (one of FORMS); the answer."""
    names = ["kim/" + name] if form == "all users" else [name]
    [result] = batch.run(QUIET + f"put({FORMS[form].format(names=names)})")
    return json.loads(result)


# Each store with the names its encoding holds: EUC_KR has no characters outside Korean's
# and a few others' sets, so no four-byte name can be stored there.
STORED_NAMES = [pytest.param(store, name, id=f"{which}-{store}")
                for store in (SQL_ASCII, SQL_ASCII_EARLIER, SQL_ASCII_OLDER, EUC_KR, EUC_KR_EARLIER, EUC_KR_OLDER)
                for which, name in zip(["korean", "four-byte"], NAMES)
                if which == "korean" or not store.startswith(EUC_KR)]


@pytest.mark.parametrize("clip_db, name", STORED_NAMES, indirect=["clip_db"])
@pytest.mark.parametrize("form", list(FORMS))
def test_a_file_stored_through_a_link_goes_with_its_rows(batch, make_text, tmp_path, form, name, request):
    path, link = store_through_link(batch, make_text, tmp_path, name)
    stored = rows_under(batch, link / "kim")
    assert [line.split("|")[0] for line in stored] == [str(link / "kim" / name)], stored

    removed = remove_by(batch, form, name)
    assert removed["status"] == "success", removed
    assert removed["deleted"]["chunks"] == int(stored[0].split("|")[1]), removed
    assert not path.exists() and hidden(path.parent) == [] and rows_under(batch, link / "kim") == []
    indexed = request.node.callspec.params["clip_db"] in (SQL_ASCII, EUC_KR)
    assert len(warnings(batch)) == (0 if indexed else 1), batch.lines()


# Names whose first characters differ in their last byte only (U+AC00, U+AC01), in
# one group with files through a link, by owner and at the library's root.
ONE_BYTE_APART = ["가 계획.txt", "각 계획.txt"]
PLACES = {"kim's folder": ("kim", "p.remove_documents({names!r}, 'kim')"),
          "the library's root": (None, "p.remove_documents({names!r}, all_users=True)")}


@pytest.mark.parametrize("clip_db", [OLDER, SQL_ASCII_OLDER, EUC_KR_OLDER], indirect=True)
@pytest.mark.parametrize("place", list(PLACES))
def test_a_group_of_names_alike_to_their_last_byte_goes_with_its_rows(batch, make_text, tmp_path, place):
    owner, form = PLACES[place]
    folder = batch.docs / owner if owner else batch.docs
    folder.mkdir(exist_ok=True)
    link = tmp_path / "docs-link"
    os.symlink(batch.docs, link)
    for i, name in enumerate(ONE_BYTE_APART):
        (folder / name).write_text(make_text(1, seed=i), encoding="utf-8")
    linked = [(link / owner if owner else link) / name for name in ONE_BYTE_APART]
    ingest(batch, linked[:1], link)
    ingest(batch, [folder / ONE_BYTE_APART[1]], batch.docs)
    stored = rows_under(batch, link) + rows_under(batch, batch.docs)
    assert sorted(line.split("|")[0] for line in stored) == sorted(map(str, [linked[0], folder / ONE_BYTE_APART[1]]))

    [result] = batch.run(QUIET + f"put({form.format(names=ONE_BYTE_APART)})")
    removed = json.loads(result)
    assert removed["status"] == "success" and removed["deleted"]["files"] == 2, removed
    assert removed["deleted"]["chunks"] == sum(int(line.split("|")[1]) for line in stored), removed
    assert rows_under(batch, link) == [] and rows_under(batch, batch.docs) == []
    assert not any((folder / name).exists() for name in ONE_BYTE_APART)


# The table around a file of kim's that he removes, analyzed so that the look's
# plan sees it: rows of files of the same name and of others, in his folder or
# elsewhere, and a copy under another library that ends as his file's path does.
AROUND = {
    "few rows in kim's folder": "'{docs}/lee/f' || f || '/' || CASE WHEN f % 2 = 0 THEN '{name}' ELSE 'o.txt' END",
    "most rows in kim's folder": "'{docs}/kim/sub' || f % 100 || '/' || CASE WHEN f % 2 = 0 THEN '{name}' "
                                 "ELSE 'o' || f || '.txt' END",
}


@pytest.mark.parametrize("clip_db", [EARLIER, OLDER, SQL_ASCII_EARLIER, SQL_ASCII_OLDER, EUC_KR_EARLIER,
                                     EUC_KR_OLDER], indirect=True)
@pytest.mark.parametrize("around", list(AROUND))
def test_a_file_goes_with_its_rows_under_both_spellings_whatever_the_table_around_it(batch, make_text, tmp_path,
                                                                                      around):
    name = NAMES[0]
    path, link = store_through_link(batch, make_text, tmp_path, name)
    owner = "lee" if around.startswith("few") else "kim"
    vector = "[" + ",".join(["0.1"] * dbtools.TEST_MODEL_DIM) + "]"
    batch.db["sql"]("INSERT INTO document_embeddings (doc_id, filename, chunk_index, chunk_text, user_id, source, "
                    "embedding) SELECT 'plain-' || doc_id, filename, chunk_index, chunk_text, user_id, "
                    f"'{path}', embedding FROM document_embeddings WHERE source = '{link / 'kim' / name}'")
    batch.db["sql"]("INSERT INTO document_embeddings (doc_id, filename, chunk_index, chunk_text, user_id, source, "
                    f"embedding) SELECT 'o' || f, '{name}', 0, 'text', '{owner}', "
                    f"{AROUND[around].format(docs=batch.docs, name=name)}, '{vector}'::vector FROM generate_series(1, 20000) f "
                    f"UNION ALL SELECT 'copy', '{name}', 0, 'text', 'kim', '{tmp_path}/other-library/kim/{name}', "
                    f"'{vector}'::vector")
    batch.db["sql"]("ANALYZE document_embeddings")
    kims = rows_under(batch, link / "kim") + [line for line in rows_under(batch, batch.docs / "kim")
                                              if line.startswith(f"{path}|")]
    assert len(kims) == 2, kims
    [before] = batch.db["sql"]("SELECT count(*) FROM document_embeddings")

    removed = remove_by(batch, "kim's", name)
    assert removed["status"] == "success", removed
    chunks = sum(int(line.split("|")[1]) for line in kims)
    assert removed["deleted"]["chunks"] == chunks, removed
    assert not path.exists() and rows_under(batch, link / "kim") == []
    assert batch.db["sql"](f"SELECT count(*) FROM document_embeddings WHERE source = '{path}'") == ["0"]
    assert batch.db["sql"]("SELECT count(*) FROM document_embeddings") == [str(int(before) - chunks)]


GROUP = 20
OTHER_ROWS = 20000


def fill_other_users_rows(batch):
    """Many rows of another user's files beside kim's; the table's size after."""
    vector = "[" + ",".join(["0.1"] * dbtools.TEST_MODEL_DIM) + "]"
    batch.db["sql"]("INSERT INTO document_embeddings (doc_id, filename, chunk_index, chunk_text, user_id, source, "
                    "embedding) SELECT 'o' || f, 'other' || f || '.txt', 0, 'text', 'lee', "
                    f"'{batch.docs}/lee/other' || f || '.txt', '{vector}' FROM generate_series(1, {OTHER_ROWS}) f")
    batch.db["sql"]("ANALYZE document_embeddings")
    [table] = batch.db["sql"]("SELECT count(*) FROM document_embeddings")
    return int(table)


@pytest.mark.parametrize("clip_db", [EARLIER, NAMESAKE, OLDER], indirect=True)
def test_on_an_earlier_store_a_group_reads_the_table_at_most_once(batch, make_text, tmp_path):
    """kim's two folders of GROUP files each, one stored through a link to the library, beside
    many rows of another user: their removals in one process (one group each) read the table
    about once a group, where a look per document would read it GROUP times, take every row
    under either spelling, and say once how to bring the store up to date."""
    link = tmp_path / "docs-link"
    os.symlink(batch.docs, link)
    for part, root in (("linked", link), ("plain", batch.docs)):
        (batch.docs / "kim" / part).mkdir(parents=True)
        files = [batch.docs / "kim" / part / f"{part}{i:02d}.txt" for i in range(GROUP)]
        for i, f in enumerate(files):
            f.write_text(make_text(1, seed=i), encoding="utf-8")
        ingest(batch, [root / "kim" / part / f.name for f in files], root)
    assert len(rows_under(batch, link / "kim" / "linked")) == GROUP
    table = fill_other_users_rows(batch)

    before = rows_read(batch)
    [first, second] = batch.run(QUIET + "put(p.remove_documents(['linked'], 'kim'))\n"
                                        "put(p.remove_documents(['plain'], 'kim'))")
    read = rows_read(batch) - before
    for removed in (json.loads(first), json.loads(second)):
        assert removed["status"] == "success" and removed["deleted"]["files"] == GROUP, removed
    assert rows_under(batch, link / "kim") == [] and rows_under(batch, batch.docs / "kim") == []
    # Two groups, each reading the table once at most (and its own rows by index beside).
    assert read <= 2 * table * 1.1, (read, table)
    assert len(warnings(batch)) == 1, batch.lines()


@pytest.mark.parametrize("clip_db", [EARLIER, NAMESAKE, OLDER], indirect=True)
def test_on_an_earlier_store_the_settling_of_a_killed_group_reads_the_table_at_most_once(batch, make_text,
                                                                                          tmp_path):
    """A removal of GROUP files killed after its rows went leaves them set aside; the next
    removal in the folder settles them, its look at what is left of their rows reading the
    table about once, and finishes them."""
    folder = batch.docs / "kim"
    folder.mkdir()
    files = [folder / f"doc{i:02d}.txt" for i in range(GROUP)] + [folder / "last.txt"]
    for i, f in enumerate(files):
        f.write_text(make_text(1, seed=i), encoding="utf-8")
    ingest(batch, files, batch.docs)
    table = fill_other_users_rows(batch)
    marker = tmp_path / "unlinking"
    proc = _faults.start_removal(batch, _faults.preload(hold_unlink=str(marker), hold_prefix=_faults.HIDDEN),
                                 names=[f.name for f in files[:-1]])
    _faults.wait_for("the removal's unlink", lambda: marker.exists() or proc.poll() is not None)
    assert proc.poll() is None, proc.communicate()
    _faults.kill(proc)
    assert len(hidden(folder)) > GROUP

    before = rows_read(batch)
    removed = _faults.remove(batch, ["last.txt"])
    read = rows_read(batch) - before
    assert removed["status"] == "success", removed
    assert hidden(folder) == [] and not any(f.exists() for f in files) and rows_under(batch, folder) == []
    # The settling's look and the removal's own: one group each.
    assert read <= 2 * table * 1.1, (read, table)
    assert len(warnings(batch)) == 1, batch.lines()


# What a row's filename column may hold besides the file's name: the whole source (the
# store's own add() writes it for an item given none) or a name a host shows.
FILENAME_COLUMNS = {"the whole source": "source", "a display name": "'사업 계획서 (최종본)'"}


@pytest.mark.parametrize("clip_db", [EARLIER, NAMESAKE, OLDER, CURRENT], indirect=True)
@pytest.mark.parametrize("form", list(FORMS))
@pytest.mark.parametrize("column", list(FILENAME_COLUMNS))
def test_rows_stored_through_a_link_go_whatever_their_filename_column_holds(batch, make_text, tmp_path, form,
                                                                            column):
    """The rows of another spelling of the library are told by their source alone."""
    name = "계획서.txt"
    path, link = store_through_link(batch, make_text, tmp_path, name)
    batch.db["sql"](f"UPDATE document_embeddings SET filename = {FILENAME_COLUMNS[column]} "
                    f"WHERE source LIKE '{link}/%'")
    stored = rows_under(batch, link / "kim")
    assert len(stored) == 1, stored

    removed = remove_by(batch, form, name)
    assert removed["status"] == "success", removed
    assert removed["deleted"]["chunks"] == int(stored[0].split("|")[1]), removed
    assert not path.exists() and rows_under(batch, link / "kim") == []


SHARED_NAME = "index.md"
SHARED_FOLDERS = 20


@pytest.mark.parametrize("clip_db", [EARLIER, OLDER, CURRENT], indirect=True)
def test_files_of_one_name_in_many_folders_read_the_table_at_most_once_a_folder(batch, make_text):
    """kim's folder of SHARED_FOLDERS folders, each holding an index.md, beside many rows of another
    owner's index.md files: a removal goes folder by folder (a group each), and each group reads
    the table once at most, however many rows share its file's name; every row of the other
    owner stays."""
    top = batch.docs / "kim" / "wiki"
    files = [top / f"p{i:03d}" / SHARED_NAME for i in range(SHARED_FOLDERS)]
    for i, f in enumerate(files):
        f.parent.mkdir(parents=True)
        f.write_text(make_text(1, seed=i), encoding="utf-8")
    ingest(batch, files, batch.docs)
    vector = "[" + ",".join(["0.1"] * dbtools.TEST_MODEL_DIM) + "]"
    batch.db["sql"]("INSERT INTO document_embeddings (doc_id, filename, chunk_index, chunk_text, user_id, source, "
                    f"embedding) SELECT 'o' || f, '{SHARED_NAME}', 0, 'text', 'lee', "
                    f"'{batch.docs}/lee/p' || f || '/{SHARED_NAME}', '{vector}' "
                    f"FROM generate_series(1, {OTHER_ROWS}) f")
    batch.db["sql"]("ANALYZE document_embeddings")
    [table] = batch.db["sql"]("SELECT count(*) FROM document_embeddings")
    others = lambda: batch.db["sql"]("SELECT count(*) FROM document_embeddings WHERE user_id = 'lee'")

    before = rows_read(batch)
    [result] = batch.run(QUIET + "put(p.remove_documents(['wiki'], 'kim'))")
    read = rows_read(batch) - before
    removed = json.loads(result)
    assert removed["status"] == "success" and removed["deleted"]["files"] == SHARED_FOLDERS, removed
    assert rows_under(batch, batch.docs / "kim") == [] and not any(f.exists() for f in files)
    assert others() == [str(OTHER_ROWS)]
    assert read <= SHARED_FOLDERS * int(table) * 1.1, (read, table)


# Sources that another writer stored in a SQL_ASCII store holding a byte that is not UTF-8
# (0xff; the module escapes its own), many enough that an analysis samples them: the
# source column's statistics then hold them, and nothing a removal asks of those
# statistics may bring them to the module's UTF-8 connection.
NOT_UTF8_ROWS = ("INSERT INTO document_embeddings (doc_id, filename, chunk_index, chunk_text, user_id, source) "
                 "SELECT 'x' || f, 'a.txt', 0, 'text', 'lee', convert_from(convert_to('{docs}/lee/', 'SQL_ASCII') "
                 "|| f::text::bytea || '\\xff2f612e747874'::bytea, 'SQL_ASCII') FROM generate_series(1, 100) f")
IN_STATISTICS = ("SELECT count(*) FROM pg_stats WHERE tablename = 'document_embeddings' AND attname = 'source' "
                 "AND position('\\xff'::bytea IN textsend(coalesce(most_common_vals::text, '') "
                 "|| coalesce(histogram_bounds::text, ''))) > 0")


def removed_while_killed(batch, folder, files):
    """A removal of all `files` but the last, killed once their rows went, then a removal of the
    last, which settles theirs first; its answer."""
    marker = folder.parent / "unlinking"
    proc = _faults.start_removal(batch, _faults.preload(hold_unlink=str(marker), hold_prefix=_faults.HIDDEN),
                                 names=[f.name for f in files[:-1]])
    _faults.wait_for("the removal's unlink", lambda: marker.exists() or proc.poll() is not None)
    assert proc.poll() is None, proc.communicate()
    _faults.kill(proc)
    assert hidden(folder)
    return _faults.remove(batch, [files[-1].name])


STEPS = {"a removal": lambda batch, folder, files: _faults.remove(batch, [f.name for f in files]),
         "the settling of a killed removal": removed_while_killed}


@pytest.mark.parametrize("clip_db", [SQL_ASCII_EARLIER, SQL_ASCII_OLDER], indirect=True)
@pytest.mark.parametrize("step", list(STEPS))
def test_statistics_holding_bytes_not_utf8_fail_no_removal(batch, make_text, step):
    folder = batch.docs / "kim"
    folder.mkdir()
    files = [folder / f"doc{i}.txt" for i in range(3)]
    for i, f in enumerate(files):
        f.write_text(make_text(1, seed=i), encoding="utf-8")
    ingest(batch, files, batch.docs)
    batch.db["sql"](NOT_UTF8_ROWS.format(docs=batch.docs))
    batch.db["sql"]("ANALYZE document_embeddings")
    assert batch.db["sql"](IN_STATISTICS) == ["1"]
    [others] = batch.db["sql"]("SELECT count(*) FROM document_embeddings WHERE user_id = 'lee'")

    removed = STEPS[step](batch, folder, files)
    assert removed["status"] == "success", removed
    assert hidden(folder) == [] and not any(f.exists() for f in files) and rows_under(batch, folder) == []
    assert batch.db["sql"]("SELECT count(*) FROM document_embeddings WHERE user_id = 'lee'") == [others]
