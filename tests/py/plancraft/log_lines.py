"""A logger double that keeps (level, message) pairs in order."""


class Lines:
    def __init__(self):
        self.lines = []

    def __getattr__(self, level):
        if level in ("debug", "info", "warning", "error"):
            return lambda m: self.lines.append((level, m))
        raise AttributeError(level)
