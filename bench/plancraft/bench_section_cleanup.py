#!/usr/bin/python3
"""get_section_content over a 1 MB hostile answer (quotes, brackets, heading
lines and long blank runs), the model call and searches answered by doubles,
against a baseline measured in the same run: Python's re applying the same
header and clean-up patterns to the same answer. Prints both times and the
ratio (aim: the whole call well under a second).

Run from the repository root after building:
    PYTHONPATH=build/py:host PYTHONSAFEPATH=1 /usr/bin/python3 bench/plancraft/bench_section_cleanup.py
"""
import asyncio
import os
import re
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from benchkit import best_and_median  # noqa: E402

os.environ.setdefault("HOME", tempfile.mkdtemp())
import services.report.plancraft as plancraft  # noqa: E402

ROUNDS = 5
UNIT = '"키": [값] {x} "열린\n \n\t\n \n## 2. 시장/2.1 규모\n모브 ' + " " * 40 + "\n"
ANSWER = UNIT * (2 ** 20 // len(UNIT.encode()) + 1)
CONTEXT = {"business_info": {"product_name": "모브"}, "executive_summary": "", "generated_sections": {},
           "user_global_prompt": "", "current_section": "2. 시장", "current_subsection": "2.1 규모"}


class Quiet:
    def __getattr__(self, level):
        return lambda text: None


def generator():
    g = plancraft.ZodOvizContentGenerator.__new__(plancraft.ZodOvizContentGenerator)
    g.logger = Quiet()
    g._load_system_message = lambda kind: kind

    async def ai(**kwargs):
        return {"content": ANSWER}
    g.call_ai_api = ai
    return g


def baseline():
    s, u, p = (re.escape(x) for x in ("2. 시장", "2.1 규모", "모브"))
    text = ANSWER
    for pattern in [rf"###\s*{s}/{u}.*?\n", rf"#{{1,6}}\s*{s}/{u}.*?\n", rf"{s}/{u}:.*?\n", rf"{s}/{u}\n",
                    rf"{u}:.*?\n", rf"{u}\n", rf"#{{1,6}}\s*{p}.*?\n", rf"{p}:.*?\n", rf"{p}\n", rf"^{p}.*?\n",
                    rf"\n{p}.*?\n"]:
        text = re.sub(pattern, "", text, flags=re.IGNORECASE)
    text = re.sub(r"[{}\[\]]", "", text)
    text = re.sub(r'"[^"]+"\s*:', "", text)
    return re.sub(r"\n\s*\n\s*\n", "\n\n", text).strip()


def main():
    g = generator()
    ours = asyncio.run(g.get_section_content("p", dict(CONTEXT)))
    assert ours == baseline(), "the section writer and the reference disagree"
    best, median = best_and_median(lambda: asyncio.run(g.get_section_content("p", dict(CONTEXT))), ROUNDS)
    base_best, base_median = best_and_median(baseline, ROUNDS)
    print(f"get_section_content, 1 MB answer: best {best:.3f} s, median {median:.3f} s")
    print(f"Python re reference:             best {base_best:.3f} s, median {base_median:.3f} s")
    print(f"ratio (ours / reference, best): {best / base_best:.2f}")


if __name__ == "__main__":
    main()
