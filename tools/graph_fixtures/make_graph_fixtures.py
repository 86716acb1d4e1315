#!/usr/bin/env python3
"""Writes graph-artifact trees as the platform's graph job leaves them below a
user's output root (<documents root>/<user>/.extracts/rerirova):

    jobs/<job>/result.json                  (layout "result")
    jobs/<job>/artifacts/result.json        (layout "artifacts-result")
    jobs/<job>/artifacts/graph.json         (layout "artifacts-graph")
    jobs/<job>/.../GRAPH_REPORT.md          beside each artifact (with --report)
    corpus/latest/result.json + GRAPH_REPORT.md   (with --corpus)

The content is deterministic for a seed: node labels drawn from a small
Korean/English vocabulary, edges between nodes of the same job, a few
hyperedges; every seventh node carries NaN or Infinity weights and every
artifact repeats its "nodes" key (the last one is the graph), as the job's
JSON writer may.

    make_graph_fixtures.py OUTPUT_ROOT [--jobs N] [--layout L] [--nodes K]
        [--edges E] [--files a.pdf,b.pdf] [--corpus] [--report] [--seed S]
"""
import argparse
import json
import os
import random
import sys

VOCABULARY = ["시장", "규모", "매출", "전략", "고객", "데이터", "분석", "예산", "market", "size", "revenue",
              "strategy", "customer", "growth", "2024", "platform", "서비스", "기술", "투자", "성장"]
RELATIONS = ["has", "includes", "affects", "part_of", "관련", "증가"]
LAYOUTS = {"result": "result.json", "artifacts-result": os.path.join("artifacts", "result.json"),
           "artifacts-graph": os.path.join("artifacts", "graph.json")}


def _graph(rng, prefix, nodes, edges):
    node_list = []
    for k in range(nodes):
        node = {"id": f"{prefix}N{k}", "label": " ".join(rng.sample(VOCABULARY, 2)), "type": "concept"}
        if k % 7 == 3:
            node["weight"] = float("nan") if k % 2 else float("inf")
        node_list.append(node)
    edge_list = []
    for _ in range(edges if nodes else 0):
        a, b = rng.randrange(nodes), rng.randrange(nodes)
        edge_list.append({"source": f"{prefix}N{a}", "target": f"{prefix}N{b}", "relation": rng.choice(RELATIONS)})
    hyper = [{"label": " ".join(rng.sample(VOCABULARY, 3))} for _ in range(max(1, nodes // 10))]
    return node_list, edge_list, hyper


def _artifact_text(payload, nodes):
    """The payload's JSON with a first, stale "nodes" key before the real one."""
    body = json.dumps(payload, ensure_ascii=False)  # NaN and Infinity as Python writes them
    stale = json.dumps(nodes[:1], ensure_ascii=False)
    return '{"nodes": ' + stale + ", " + body[1:]


def _report(rng, title, lines=30):
    out = [f"# {title}", ""]
    for k in range(lines - 2):
        out.append(f"- {' '.join(rng.sample(VOCABULARY, 3))} ({k + 1})")
    return "\n".join(out) + "\n"


def _write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, path)


def write_tree(root, jobs=10, layout="result", nodes=20, edges=30, files=None, corpus=False, report=False, seed=1):
    """Writes the tree below `root`; returns the artifact paths in job order."""
    rng = random.Random(seed)
    files = files or [f"doc{i:04d}.pdf" for i in range(jobs)]
    written = []
    for i in range(jobs):
        job = f"job-{i:04d}"
        node_list, edge_list, hyper = _graph(rng, f"J{i}", nodes, edges)
        graph = {"nodes": node_list, "edges": edge_list, "hyperedges": hyper}
        payload = {"job_id": job, "filename": files[i % len(files)], "file_type": ".pdf", "graph": graph}
        path = os.path.join(root, "jobs", job, LAYOUTS[layout])
        _write(path, _artifact_text(payload, node_list))
        if report:
            _write(os.path.join(os.path.dirname(path), "GRAPH_REPORT.md"), _report(rng, job))
        written.append(path)
    if corpus:
        node_list, edge_list, hyper = _graph(rng, "C", nodes * 2, edges * 2)
        graph = {"source_documents": list(dict.fromkeys(files)), "nodes": node_list, "edges": edge_list,
                 "hyperedges": hyper}
        path = os.path.join(root, "corpus", "latest", "result.json")
        _write(path, _artifact_text({"job_id": "corpus-latest", "graph": graph}, node_list))
        if report:
            _write(os.path.join(os.path.dirname(path), "GRAPH_REPORT.md"), _report(rng, "corpus"))
        written.append(path)
    return written


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("root")
    p.add_argument("--jobs", type=int, default=10)
    p.add_argument("--layout", choices=sorted(LAYOUTS), default="result")
    p.add_argument("--nodes", type=int, default=20)
    p.add_argument("--edges", type=int, default=30)
    p.add_argument("--files", default="")
    p.add_argument("--corpus", action="store_true")
    p.add_argument("--report", action="store_true")
    p.add_argument("--seed", type=int, default=1)
    a = p.parse_args(argv)
    files = [f for f in a.files.split(",") if f] or None
    paths = write_tree(a.root, a.jobs, a.layout, a.nodes, a.edges, files, a.corpus, a.report, a.seed)
    print(f"{len(paths)} artifacts below {a.root}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
