"""Stand-in for the OpenAI API client library (not packaged in Debian 12).

The report module imports `OpenAI` at load and never calls it.
"""


class OpenAI:
    def __init__(self, *args, **kwargs):
        self.args = args
        self.kwargs = kwargs
