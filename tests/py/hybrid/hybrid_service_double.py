"""A loaded module publishing the host's shared embedding service, as the
platform does; the search finds it by scanning the loaded modules. None (no
service) unless a test sets it."""
embedding_service = None
