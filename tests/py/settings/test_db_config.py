"""get_db_connection_config: DB_/POSTGRES_ fallbacks through the host lookup."""
import pytest

import plugins.rag.docmill as docmill
from plugins.rag.docmill import _core


@pytest.fixture
def lookup(monkeypatch):
    answers = {}
    asked = []

    def getVarVal(name):
        asked.append(name)
        return answers.get(name)

    monkeypatch.setattr(_core, "getVarVal", getVarVal)
    return answers, asked


def test_defaults(lookup):
    answers, asked = lookup
    cfg = docmill.get_db_connection_config()
    assert list(cfg.items()) == [
        ("host", "localhost"), ("port", 5433), ("user", "okt"), ("password", "brovak27"), ("database", "morvo"),
        ("connect_timeout", 10), ("keepalives", 1), ("keepalives_idle", 30), ("keepalives_interval", 10),
        ("keepalives_count", 5)]
    assert asked == ["DB_HOST", "POSTGRES_HOST", "DB_PORT", "POSTGRES_PORT", "DB_USER", "POSTGRES_USER",
                     "DB_PASSWORD", "POSTGRES_PASSWORD", "DB_NAME", "POSTGRES_DB"]


def test_fallbacks_and_order(lookup):
    answers, asked = lookup
    answers.update({"DB_HOST": "", "POSTGRES_HOST": "db.internal", "DB_PORT": " 5432 ", "POSTGRES_PORT": "1",
                    "POSTGRES_DB": "other", "DB_USER": "  "})
    cfg = docmill.get_db_connection_config()
    assert cfg["host"] == "db.internal" and cfg["port"] == 5432 and cfg["database"] == "other"
    assert cfg["user"] == "  "
    assert "POSTGRES_PORT" not in asked and "POSTGRES_USER" not in asked


@pytest.mark.parametrize("port", ["54x", "5432.0", "   "])
def test_bad_port_fails(lookup, port):
    answers, _ = lookup
    answers.update({"DB_PORT": port, "POSTGRES_PORT": "5432"})
    with pytest.raises(ValueError):
        docmill.get_db_connection_config()


def test_lookup_error_reaches_caller(monkeypatch):
    def broken(name):
        raise KeyError(name)
    monkeypatch.setattr(_core, "getVarVal", broken)
    with pytest.raises(KeyError):
        docmill.get_db_connection_config()


def test_records_are_independent(lookup):
    a = docmill.get_db_connection_config()
    a["host"] = "changed"
    assert docmill.get_db_connection_config()["host"] == "localhost"


def test_default_password_is_a_deployment_setting(lookup, tmp_path, monkeypatch):
    conf = tmp_path / "deploy.conf"
    conf.write_text("# site settings\nDEFAULT_DB_PASSWORD = s3cret\n")
    monkeypatch.setenv("DOCMILL_DEPLOYMENT_CONF", str(conf))
    assert docmill.get_db_connection_config()["password"] == "s3cret"


def test_host_stand_in_reads_environment_and_conf(write_conf, monkeypatch):
    write_conf('export DB_PORT="6000"\n')
    import utils
    assert utils.getVarVal("DB_PORT") == "6000"
    monkeypatch.setenv("DB_PORT", "7000")
    assert utils.getVarVal("DB_PORT") == "7000"
    assert utils.getVarVal("NOPE") is None
