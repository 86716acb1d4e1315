"""Fixtures of the page-document and clean-up tests: the processor and its log lines."""
from shared_fixtures import host_readers, log_lines, processor  # noqa: F401
