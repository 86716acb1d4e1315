"""Stand-in for the platform's language-model client used by the report module."""


class DocumentLLMClient:
    def __init__(self, logger=None):
        self.logger = logger
