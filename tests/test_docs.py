"""Runs the examples of the README and the recipes as a reader would.

Every fenced block after an HTML comment `<!-- run -->` is run, in the
order of its document, in a scratch folder of its own per document that
holds `build` (the build tree) and `examples` (the bundled captures), so
that the commands run exactly as written from the top of a clone. A
`<!-- run needs=a,b -->` block is skipped where one of its needs is missing:
a program on PATH (those in PROGRAMS), a Python module Debian's python3
imports (with the build tree's package first on its path), `preview`, a
converter built with the picture, or `monitor`, one built with the live
monitor. A fenced block after `<!-- output -->` is what the run block before
it prints: each of its lines, but `...`, must come out, in that order.

The README must also hold, word for word, the test command that .ci/run
runs, since CI runs what the README tells a newcomer to run.

    test_docs.py SOURCE_DIR BUILD_DIR SCRATCH_DIR DOC.md...

Exits 0 when every block ran and printed what it says, 1 when one did not,
77 when none failed but some were skipped.
"""

import os
import re
import shutil
import subprocess
import sys

PYTHON = "/usr/bin/python3"
RUN_MARK = re.compile(r"^<!-- run(?: needs=([\w.,-]+))? -->$")
OUTPUT_MARK = "<!-- output -->"
# The needs that are programs; any other but "preview" and "monitor" is a Python module.
PROGRAMS = {"sox", "octave", "inspectrum", "gqrx"}


def blocks_of(path):
    """Return the document's run blocks: dicts of lang, code, needs, expected, line."""
    lines = open(path, encoding="utf-8").read().split("\n")
    found = []
    pending = None  # the mark that the next fence belongs to
    i = 0
    while i < len(lines):
        line = lines[i]
        mark = RUN_MARK.match(line)
        if mark:
            pending = ("run", mark.group(1).split(",") if mark.group(1) else [])
        elif line == OUTPUT_MARK:
            pending = ("output", None)
        elif line.startswith("```"):
            end = lines.index("```", i + 1)
            body = "\n".join(lines[i + 1:end]) + "\n"
            if pending and pending[0] == "run":
                found.append({"lang": line[3:].strip(), "code": body, "needs": pending[1],
                              "expected": None, "line": i + 1})
            elif pending and pending[0] == "output":  # any language: a json or a plain block
                if not found or found[-1]["expected"] is not None:
                    raise SystemExit(f"{path}:{i + 1}: an output block follows no run block")
                found[-1]["expected"] = body
            pending = None
            i = end
        elif line.strip():
            pending = None
        i += 1
    return found


def environment(scratch):
    """Return the environment the blocks run in: the build tree's package first."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.path.join(scratch, "build", "python")
    env["PYTHONDONTWRITEBYTECODE"] = "1"
    env["GR_DONT_LOAD_PREFS"] = "1"
    env["OMP_NUM_THREADS"] = env.get("OMP_NUM_THREADS", "4")
    return env


def missing_need(need, scratch, env):
    """Return why need is not met, or None when it is."""
    if need in ("preview", "monitor"):
        # A build that has it converts the empty input; one without it refuses.
        probe = subprocess.run([os.path.join(scratch, "build", "iqconv"), "-i", "/dev/null", "-o",
                                "/dev/null", f"--{need}", "/dev/null" if need == "preview" else "0"],
                               capture_output=True, text=True, cwd=scratch)
        part = "picture" if need == "preview" else "monitor"
        return f"a converter built without the {part}" if "not available" in probe.stderr else None
    if need in PROGRAMS:
        return None if shutil.which(need) else f"no {need} on PATH"
    # A folder without the built module imports as an empty namespace
    # package, which has no file: that is no module either.
    probe = subprocess.run([PYTHON, "-c", f"import {need} as m; assert getattr(m, '__file__', None)"],
                           capture_output=True, cwd=scratch, env=env)
    return None if probe.returncode == 0 else f"no Python module {need} for {PYTHON}"


def command_of(block, scratch):
    """Return the command that runs a block, or None for a language not run here."""
    lang = block["lang"]
    if lang in ("sh", "bash", "shell"):
        return ["bash", "-e", "-o", "pipefail", "-c", block["code"]]
    if lang == "python":
        # A file, not -c: dask's worker processes import the main module.
        script = os.path.join(scratch, f"block_{block['line']}.py")
        open(script, "w").write(block["code"])
        return [PYTHON, script]
    if lang == "matlab":
        script = os.path.join(scratch, f"block_{block['line']}.m")
        open(script, "w").write(block["code"])
        return ["octave", "--no-gui", "--quiet", script]
    return None


def output_matches(expected, actual):
    """Return the first expected line not found in order in actual, or None."""
    lines = [line.rstrip() for line in actual.split("\n")]
    at = 0
    for want in (line.rstrip() for line in expected.split("\n")):
        if not want.strip() or want.strip() == "...":
            continue
        while at < len(lines) and lines[at] != want:
            at += 1
        if at == len(lines):
            return want
        at += 1
    return None


def run_document(doc, source, build, scratch):
    """Run a document's blocks; return the counts of failed and skipped blocks."""
    shutil.rmtree(scratch, ignore_errors=True)
    os.makedirs(scratch)
    os.symlink(build, os.path.join(scratch, "build"))
    os.symlink(os.path.join(source, "examples"), os.path.join(scratch, "examples"))
    env = environment(scratch)
    failed = skipped = 0
    blocks = blocks_of(doc)
    if not blocks:
        print(f"FAIL {doc}: no block is marked to run")
        return 1, 0
    for block in blocks:
        where = f"{os.path.relpath(doc, source)}:{block['line']}"
        reasons = [r for r in (missing_need(n, scratch, env) for n in block["needs"]) if r]
        command = command_of(block, scratch)
        if command is None:
            reasons.append(f"no way to run a {block['lang'] or 'plain'} block")
        if reasons:
            print(f"skipped {where}: {'; '.join(reasons)}")
            skipped += 1
            continue
        try:
            done = subprocess.run(command, cwd=scratch, env=env, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                  timeout=300)
        except subprocess.TimeoutExpired:
            print(f"FAIL {where}: still running after 300 s")
            failed += 1
            continue
        if done.returncode != 0:
            print(f"FAIL {where}: exit status {done.returncode}\n{done.stdout}")
            failed += 1
            continue
        if block["expected"] is not None:
            lost = output_matches(block["expected"], done.stdout)
            if lost is not None:
                print(f"FAIL {where}: the output lacks the line\n    {lost}\nit printed:\n{done.stdout}")
                failed += 1
                continue
        print(f"ok {where}")
    if failed == 0:
        shutil.rmtree(scratch, ignore_errors=True)
    return failed, skipped


def ci_command_failures(source):
    """Return 1 when the README lacks the test command .ci/run runs, else 0."""
    ci = open(os.path.join(source, ".ci", "run"), encoding="utf-8").read()
    found = re.search(r"^(cmake -S \. -B build -DIQCONV_TESTS=ON .*?) \|\| status=\$\?$", ci, re.M)
    readme = open(os.path.join(source, "README.md"), encoding="utf-8").read().split("\n")
    if not found:
        print("FAIL .ci/run: no README test command found in it")
        return 1
    if "    " + found.group(1) not in readme:
        print(f"FAIL README.md: lacks the test command that .ci/run runs:\n    {found.group(1)}")
        return 1
    print("ok README.md holds the test command of .ci/run")
    return 0


def main():
    """Run every named document's blocks and report."""
    source, build, scratch_root = (os.path.abspath(a) for a in sys.argv[1:4])
    failed = ci_command_failures(source)
    skipped = 0
    for doc in sys.argv[4:]:
        path = os.path.join(source, doc)
        name = re.sub(r"\W", "_", doc)
        f, s = run_document(path, source, build, os.path.join(scratch_root, name))
        failed += f
        skipped += s
    print(f"{failed} failed, {skipped} skipped")
    sys.exit(1 if failed else 77 if skipped else 0)


if __name__ == "__main__":
    main()
