def test_module_loads_and_builds_settings():
    import plugins.rag.docmill as docmill

    settings = docmill.get_rag_settings()
    assert len(settings) == 57
    assert docmill.Logger() is docmill.logger
