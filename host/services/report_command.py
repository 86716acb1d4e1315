"""The host's report service as a command line (scripts/report): one
business plan for a named project, in the given format, saved under
~/.morvo/reports/<project>/ and its path printed as the last line.

Unless DOCUMENT_LLM_URL names a model server, the loopback model server
(fake_llm) answers on a free port of 127.0.0.1 from the canned section texts
and chart data of samples/report/answers.json; unless RAG_SERVER_PORT or
WEB_SEARCH_PORT are set, the document-search and web-search stand-ins answer
on free ports too, so reports run side by side.

Exit status 0 with the document's path as the last line only when every
subsection was written; otherwise status 1, the failed subsections named on
standard error and no path. SIGTERM (a service manager stopping the job) is
taken as Ctrl+C is, with the interrupt report and the step under way let
finish, and ends the command with status 143.

    python3 report_command.py "<project name>" [--format pdf|hwpx|docx|pptx]
"""
import argparse
import asyncio
import contextlib
import json
import os
import signal
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
ANSWERS = os.path.join(ROOT, "samples", "report", "answers.json")


NAME_MAX = 255  # bytes of one path component, as the file system counts them


def _with_project(value, project, key=None):
    """`value` with every "{project}" in its texts replaced by the name. In a
    Graphviz source the name sits inside a quoted label, so it is escaped as
    DOT reads one (a NUL, which no DOT text can hold, is left out)."""
    if isinstance(value, dict):
        return {k: _with_project(v, project, k) for k, v in value.items()}
    if isinstance(value, list):
        return [_with_project(v, project, key) for v in value]
    if isinstance(value, str):
        if key == "dot_source":
            project = project.replace("\\", "\\\\").replace('"', '\\"').replace("\0", "")
        return value.replace("{project}", project)
    return value


def canned_rules(project):
    """(substring of the request, answer) pairs for the loopback model server,
    the figure requests first: their prompts quote the section texts."""
    with open(ANSWERS, encoding="utf-8") as f:
        data = _with_project(json.load(f), project)

    def text(value):
        return json.dumps(value, ensure_ascii=False)
    rules = []
    for section, chart in data["charts"].items():
        rules.append((section + " 섹션 내용입니다. 이 내용을 가장 효과적으로 시각화할 수 있는 차트", text(chart)))
    for section, table in data["tables"].items():
        rules.append(("다음 " + section + "의 내용을 표 형식으로", text(table)))
    rules.append(("Mermaid 간트 차트", text(data["gantt"])))
    rules.append(("Graphviz DOT", text(data["diagram"])))
    rules.append(("구조화된 정보를 추출", text(data["business_info"])))
    rules.append(("실제 경쟁사 정보를 추출", text(data["competitors"])))
    for key, body in data["sections"].items():
        rules.append(("현재 작성할 섹션:\n" + key + "\n", text({"content": body})))
    return data["summary"], rules, text({"content": data["default"]})


def project_name_error(project):
    """Why `project` cannot name a report, or None. Bytes of the command line
    that are not UTF-8 reach Python as lone surrogates, which no text of the
    report can hold."""
    try:
        project.encode("utf-8")
    except UnicodeEncodeError:
        shown = os.fsencode(project).decode("utf-8", "backslashreplace")
        return "프로젝트 이름에 UTF-8이 아닌 바이트가 있습니다: " + shown
    return None


def report_folder(generator, project):
    """~/.morvo/reports/<the project's file-name form>, that form cut at a
    character boundary to what one folder name may hold, so any name gives a
    folder. Names that come out alike share the folder: the job appends its
    document to the folder's record and keeps those already there."""
    name = generator._sanitize_filename(project).encode("utf-8")[:NAME_MAX].decode("utf-8", "ignore")
    return os.path.join(os.path.expanduser("~"), ".morvo", "reports", name)


def main(argv=None):
    parser = argparse.ArgumentParser(prog="scripts/report")
    parser.add_argument("project")
    parser.add_argument("--format", default="pdf", choices=["pdf", "hwpx", "docx", "pptx"])
    args = parser.parse_args(argv)
    if not args.project.strip():
        parser.error("the project name is empty")
    refused = project_name_error(args.project)
    if refused:
        print(refused, file=sys.stderr)
        return 2
    summary, rules, default = canned_rules(args.project)

    terminated = []
    taken = SigtermTaken(terminated)
    try:
        try:
            with contextlib.ExitStack() as stack:
                start_stand_ins(stack, rules, default)
                plancraft = import_report_module()
                generator = plancraft.ZodOvizContentGenerator(output_format=args.format)
                taken.take(generator)
                out = report_folder(generator, args.project)
                summary = "# 프로젝트: " + args.project + "\n" + summary
                result = asyncio.run(generator.create_business_plan(summary, out, output_format=args.format))
            code = report_result(result)
        except SystemExit:
            if not terminated:
                raise
            code = 128 + signal.SIGTERM
    finally:
        # The handler stays until here, the stand-ins' stop included: a
        # SIGTERM up to this step gets the interrupt report.
        stopped = taken.put_back()
    if stopped:
        code = 128 + signal.SIGTERM
    return code


def import_report_module():
    """services.report.plancraft, imported so that the threads it starts hold
    SIGTERM back and the programs it starts do not. The threads (the BLAS
    library's workers, started as numpy loads; the rest of the import starts
    none) live on after the job: holding SIGTERM back, they leave one that
    comes while the handler is put back to the main thread, which holds it
    back then (see _put_back). A program inherits the mask it is started
    with, and one held back would never end by SIGTERM: matplotlib runs
    fc-list during the import when its font cache is missing, so only numpy's
    import is held."""
    with sigterm_held():
        import numpy  # noqa: F401
    import services.report.plancraft as plancraft
    return plancraft


@contextlib.contextmanager
def sigterm_held():
    """SIGTERM held back on this thread for the block, so the threads it
    starts hold it back from their start; the mask before is put back after."""
    held = signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM})
    try:
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, held)


class SigtermTaken:
    """SIGTERM sent to the generator's interrupt report, as Ctrl+C is (which
    ends the job with SystemExit), each one noted in `terminated`, until
    put_back() puts the handler that was there before back. The module itself
    installs none: a host's process keeps its own. A command started with
    SIGTERM ignored keeps ignoring it. What is put back is the action the
    operating system had, whatever Python's table says of it: a handler a
    host installed from C (before the interpreter started, which Python
    reports as None, or after, which it still reports as SIG_DFL) is put back
    as C installed it."""

    def __init__(self, terminated):
        self.terminated = terminated
        self.previous = None
        self.c_action = None
        self.mask = None
        self.taken = False

    def take(self, generator):
        def on_sigterm(signum, frame):
            self.terminated.append(signum)
            generator._sigterm_handler(signum, frame)
        previous = signal.getsignal(signal.SIGTERM)
        action = _c_sigaction(signal.SIGTERM)
        if previous == signal.SIG_IGN or _c_handler(action) == SIG_IGN_ADDRESS:
            return
        self.c_action = action
        self.previous = previous
        self.mask = signal.pthread_sigmask(signal.SIG_BLOCK, ())
        signal.signal(signal.SIGTERM, on_sigterm)
        self.taken = True

    def put_back(self):
        """Puts the handler before back; True when a SIGTERM came while it
        was being put back (it got the interrupt report all the same). A
        handler that cannot be put back is left as it is and said so: the
        command's result stands."""
        stopped = False
        while self.taken:
            try:
                self._put_back()
                self.taken = False
            except SystemExit:
                stopped = True
            except (OSError, TypeError, ValueError) as e:
                self.taken = False
                print("SIGTERM 처리기를 되돌리지 못했습니다: %s" % e, file=sys.stderr)
        return stopped

    def _put_back(self):
        # Python's own record first (so its exit leaves the signal alone),
        # then the action itself as the operating system had it. In between
        # the action is the default one, which would kill the process: SIGTERM
        # is held back meanwhile, and one that came reaches the action put
        # back once the mask the command started with is back. A retry after
        # a stop in here puts that mask back too.
        signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM})
        try:
            signal.signal(signal.SIGTERM, signal.SIG_DFL if self.previous is None else self.previous)
            _c_sigaction(signal.SIGTERM, self.c_action)
        finally:
            signal.pthread_sigmask(signal.SIG_SETMASK, self.mask)


SIGACTION_SIZE = 256  # room for the C library's struct sigaction
SIG_IGN_ADDRESS = 1  # the C library's SIG_IGN


def _c_handler(action):
    """The handler of a struct sigaction as raw bytes (Linux puts it first)."""
    import ctypes
    width = ctypes.sizeof(ctypes.c_void_p)
    return int.from_bytes(action[:width], sys.byteorder)


def _c_sigaction(signum, action=None):
    """The C library's sigaction: the action before, as raw bytes; `action`
    (bytes from an earlier call) installed when given."""
    import ctypes
    libc = ctypes.CDLL(None, use_errno=True)
    before = ctypes.create_string_buffer(SIGACTION_SIZE)
    new = ctypes.create_string_buffer(action, SIGACTION_SIZE) if action is not None else None
    if libc.sigaction(signum, new, before) != 0:
        number = ctypes.get_errno()
        raise OSError(number, os.strerror(number))
    return before.raw


def start_stand_ins(stack, rules, default):
    """The loopback servers for the services the environment does not name,
    each on a free port, published through the environment the module reads.
    Their threads (each server's, and those it starts for its requests) hold
    SIGTERM back from their start: stopping a server does not wait for its
    threads to end, so one may still run while the handler is put back, and
    a SIGTERM must then wait for the handler rather than end the command by
    the default action in that thread. They start no programs."""
    with sigterm_held():
        if not os.environ.get("DOCUMENT_LLM_URL"):
            from fake_llm import FakeLLM
            llm = stack.enter_context(FakeLLM(default_answer=default))
            llm.rules = rules
            os.environ["DOCUMENT_LLM_URL"] = llm.url
        from report_services import RagServiceStandIn, WebSearchServiceStandIn
        for env, service in (("RAG_SERVER_PORT", RagServiceStandIn), ("WEB_SEARCH_PORT", WebSearchServiceStandIn)):
            if not os.environ.get(env):
                os.environ[env] = str(stack.enter_context(service()).port)


def report_result(result):
    """The job's record as the command's ending: the document's path and 0
    only for a whole report; otherwise what failed on standard error and 1."""
    failed = ["%s/%s" % (f["section"], f["subsection"]) for f in result.get("failed_subsections") or []]
    if not result.get("success"):
        print("보고서를 만들지 못했습니다: " + str(result.get("error")), file=sys.stderr)
    elif failed:
        print("보고서가 완성되지 않았습니다: 일부 하위섹션을 생성하지 못했습니다.", file=sys.stderr)
    if failed:
        print("생성하지 못한 하위섹션 %d개: %s" % (len(failed), ", ".join(failed)), file=sys.stderr)
    if failed or not result.get("success"):
        return 1
    print(result["file_path"])
    return 0


if __name__ == "__main__":
    sys.exit(main())
