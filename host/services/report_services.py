"""Loopback stand-ins of the services the report module reaches over HTTP:
the RAG service and the web-search service (GET /health so far) and the
public exchange-rate service (GET /v4/latest/USD with `rates.KRW`)."""
from loopback import LoopbackService


def _health(method, path, headers, body):
    return 200, {"status": "ok"}, {}


class RagServiceStandIn(LoopbackService):
    name = "rag-service"

    def __init__(self, port=0):
        super().__init__({("GET", "/health"): _health}, port)


class WebSearchServiceStandIn(LoopbackService):
    name = "web-search-service"

    def __init__(self, port=0):
        super().__init__({("GET", "/health"): _health}, port)


class ExchangeRateService(LoopbackService):
    """`rates` is the map answered under "rates" (set "KRW" to change the rate)."""
    name = "exchange-rate"

    def __init__(self, krw=1350.0, port=0):
        super().__init__({("GET", "/v4/latest/USD"): self._latest}, port)
        self.rates = {"KRW": krw}

    def _latest(self, method, path, headers, body):
        return 200, {"base": "USD", "rates": self.rates}, {}
