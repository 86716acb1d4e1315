"""Loopback stand-ins of the services the report module reaches over HTTP:
the RAG service (GET /health, POST /embed, POST /search), the web-search
service (GET /health, POST /search) and the public exchange-rate service
(GET /v4/latest/USD with `rates.KRW`).

Scripted answers, for the clients' error paths: set `embed_reply` or
`search_reply` to (status, body) (a body that is bytes is sent as it is);
None answers the default below. The `LoopbackService` switches (fail_status,
delay, drop, malformed) apply to every route, /health included."""
import json

from loopback import LoopbackService


def _health(method, path, headers, body):
    return 200, {"status": "ok"}, {}


def _json(body):
    return json.loads(body.decode("utf-8")) if body else {}


class RagServiceStandIn(LoopbackService):
    """By default /embed answers a small vector and /search answers canned hits
    per user: `hits[user_id]` when set, else two hits named after the user;
    none for a personal search without a user id (no one's documents)."""
    name = "rag-service"

    def __init__(self, port=0):
        super().__init__({("GET", "/health"): _health, ("POST", "/embed"): self._embed,
                          ("POST", "/search"): self._search}, port)
        self.embed_reply = None
        self.search_reply = None
        self.hits = {}

    def _embed(self, method, path, headers, body):
        if self.embed_reply is not None:
            return self.embed_reply + ({},)
        text = _json(body).get("text", "")
        return 200, {"success": True, "embedding": [0.25, -0.5, float(len(text))]}, {}

    def _search(self, method, path, headers, body):
        if self.search_reply is not None:
            return self.search_reply + ({},)
        request = _json(body)
        user = request.get("user_id")
        if user is None and request.get("ragSearchScope") == "personal":
            return 200, {"success": True, "results": []}, {}
        hits = self.hits.get(user)
        if hits is None:
            hits = [{"metadata": {"filename": f"{user}-plan.pdf", "chunk": i}, "content": f"{user}의 문서 {i}",
                     "score": 0.9 - i / 10} for i in range(2)]
        return 200, {"success": True, "results": hits}, {}


class WebSearchServiceStandIn(LoopbackService):
    """By default /search answers `results` (two hits unless replaced), cut to
    the request's max_results as a search service would."""
    name = "web-search-service"

    def __init__(self, port=0):
        super().__init__({("GET", "/health"): _health, ("POST", "/search"): self._search}, port)
        self.search_reply = None
        self.results = [
            {"title": "첫 결과", "description": "첫 결과의 설명", "url": "https://example.org/1", "engine": "ddg"},
            {"title": "둘째 결과", "description": "둘째 결과의 설명", "url": "https://example.org/2"},
        ]

    def _search(self, method, path, headers, body):
        if self.search_reply is not None:
            return self.search_reply + ({},)
        request = _json(body)
        count = request.get("max_results", 5)
        return 200, {"success": True, "results": self.results[:count]}, {}


class ExchangeRateService(LoopbackService):
    """`rates` is the map answered under "rates" (set "KRW" to change the rate)."""
    name = "exchange-rate"

    def __init__(self, krw=1350.0, port=0):
        super().__init__({("GET", "/v4/latest/USD"): self._latest}, port)
        self.rates = {"KRW": krw}

    def _latest(self, method, path, headers, body):
        return 200, {"base": "USD", "rates": self.rates}, {}
