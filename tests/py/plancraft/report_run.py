"""One report job of a project run in this process as scripts/report runs it
(its stand-ins, its folder under ~/.morvo/reports), for the tests that race
or stop it. Unlike the command it installs nothing of its own for signals,
so SIGTERM keeps its default disposition, and an HWPX report gets its
companion PDF. Prints the job's file path last, exit status 0 on success.

    report_run.py <project> <format> [--retitle TEXT] [--hold-print TEXT] [--hold-log TEXT]

--retitle changes every chart's title, as another answer of the model would.
--hold-print and --hold-log hold (REPORT_RUN_HOLD, see stand_in_hold) the
line printed, or the log line of the document, that starts with TEXT.
"""
import argparse
import asyncio
import contextlib
import json
import sys

import report_command
from stand_in_hold import hold


class HeldLines:
    """Standard output that holds once the held line is written."""

    def __init__(self, stream, text):
        self.stream, self.text = stream, text

    def write(self, s):
        n = self.stream.write(s)
        if self.text and s.lstrip("\n").startswith(self.text):
            self.stream.flush()
            hold("REPORT_RUN_HOLD")
        return n

    def __getattr__(self, name):
        return getattr(self.stream, name)


class HeldLogger:
    """The job's logger, holding after the log line that starts with `text`."""

    def __init__(self, text, log):
        self.text, self.log = text, log

    def __getattr__(self, level):
        if level not in ("debug", "info", "warning", "error", "critical", "exception"):
            raise AttributeError(level)

        def line(message, *args, **kwargs):
            getattr(self.log, level)(message, *args, **kwargs)
            if self.text and str(message).startswith(self.text):
                hold("REPORT_RUN_HOLD")
        return line


def retitled(rules, title):
    out = []
    for key, answer in rules:
        if "시각화할 수 있는 차트" in key:
            chart = json.loads(answer)
            chart["chart"]["options"]["title"] = title
            answer = json.dumps(chart, ensure_ascii=False)
        out.append((key, answer))
    return out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("project")
    parser.add_argument("format")
    parser.add_argument("--retitle")
    parser.add_argument("--hold-print")
    parser.add_argument("--hold-log")
    args = parser.parse_args()
    sys.stdout = HeldLines(sys.stdout, args.hold_print)
    summary, rules, default = report_command.canned_rules(args.project)
    if args.retitle:
        rules = retitled(rules, args.retitle)
    with contextlib.ExitStack() as stack:
        report_command.start_stand_ins(stack, rules, default)
        import services.report.plancraft as plancraft
        job_logger = plancraft._setup_logger
        plancraft._setup_logger = lambda **kw: HeldLogger(args.hold_log, job_logger(**kw))
        generator = plancraft.ZodOvizContentGenerator(output_format=args.format,
                                                      generate_companion_pdf=args.format == "hwpx")
        out = report_command.report_folder(generator, args.project)
        summary = "# 프로젝트: " + args.project + "\n" + summary
        result = asyncio.run(generator.create_business_plan(summary, out, output_format=args.format))
    if not result.get("success"):
        print("실패: " + str(result.get("error")), file=sys.stderr)
        return 1
    print(json.dumps({"companion": (result.get("companion_file") or {}).get("path")}, ensure_ascii=False))
    print(result["file_path"])
    return 0


if __name__ == "__main__":
    sys.exit(main())
