#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The code of README.md and docs/*.md is code.

Every fenced ```c and ```cpp block is compiled with -Wall -Wextra -Wpedantic
-Werror: C as C99 and C11, C++ as C++17 and C++20 with -fno-exceptions, and
linked against the build's library.  A block is a whole program unless its
info string says `fragment`: then it is the body of a main() that has the
public headers and the names below (tool_state, start_daemon, ...).

The user's path, as the README writes it: blocks whose info string names a
`file=PATH` are written there (~ is the test's own home); ```sh blocks
marked `user-path` are run, in order, with sh -e; ```console blocks are
run a `$ ` line at a time, and each line's output must be the lines shown
below it.  Both run in a copy of the source tree, with HOME a new empty
directory, so that $HOME/morv is a private prefix.

The README's "Cross-compiling your tool" is a path of its own: every
```sh block of that section, its files and its transcripts, in order, in
another copy and HOME, as a new user builds for the board.  It needs the
cross compiler and qemu-arm: where either is missing it is skipped, saying
which (a failure where MORV_REQUIRE_ALL=1, as in CI).

What the documents say of the tree's own parts is checked against them:
the README's prerequisites against the packages CI installs (.ci/run) and
the versions CMakeLists.txt and the Buildroot package ask for, its morvutil
listing against the built tool's own help; the board tester's table in
docs/boards.md against `run-tests --help`, and its tests package on the
build machine against the presets; and the statements in FACTS, which no
code can show, are where a reader looks for them.

Usage: check_docs.py SOURCE_DIR BUILD_DIR CC CXX [--compile-only]
"""
import concurrent.futures
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

CROSS_SECTION = "Cross-compiling your tool"
CROSS_TOOLS = [("arm-linux-gnueabihf-g++", "g++-arm-linux-gnueabihf"), ("qemu-arm", "qemu-user")]
C_STANDARDS = ["c99", "c11"]
CXX_STANDARDS = ["c++17", "c++20"]
WARNINGS = ["-Wall", "-Wextra", "-Wpedantic", "-Werror"]

C_STUB = """#include <morv_lib_utility.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
int main(void) {
#line %d "%s"
%s
    return 0;
}
"""

CXX_STUB = """#include <morv/utility.hpp>
#include <fcntl.h>
#include <unistd.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>
namespace {
[[maybe_unused]] std::string key = "bootdelay", value = "3";
[[maybe_unused]] void start_daemon() {}
[[maybe_unused]] void read_header(int) {}
}
int main() {
#line %d "%s"
%s
    return 0;
}
"""


# Where the board tester reads how to run the tests package.
BOARD_TESTER = os.path.join("docs", "boards.md")

# (document, section, words): one paragraph of the section (a markdown
# heading's, or an mdoc .Sh's) holds every one of the words.
FACTS = [
    # What the whole suite costs, and that it boots boards, before one runs it.
    ("README.md", "Quick start", ["scripts/test.sh", "minutes", "boots"]),
    # A private prefix's run path needs /proc, beside the table's "no /proc".
    ("README.md", "Into a prefix of your own", ["$ORIGIN", "/proc", "127"]),
    ("docs/services.md", "What a tool author needs from it", ["$ORIGIN", "/proc", "127"]),
    # The static archive alone still leaves the C library shared.
    ("docs/building-tools.md", "Static linking", ["morv::utility_static", "-static"]),
    # A full array is no proof that every match was stored.
    ("README.md", "The C functions", ["*count == max", "more"]),
    ("man/man3/morv_lib_find_pid_by_name.3", "DESCRIPTION", ["*count", "max", "more"]),
    # Stopping root's daemon takes both capabilities, wherever the recipe is.
    ("README.md", "As a service", ["CAP_SYS_PTRACE", "CAP_KILL"]),
    ("docs/services.md", "A supervisor's unit", ["CAP_SYS_PTRACE", "CAP_KILL"]),
    ("man/man1/morvutil.1", "EXIT STATUS", ["CAP_SYS_PTRACE", "CAP_KILL"]),
    # Where morvutil's messages go, and that a script checks its status.
    ("README.md", "The tool: morvutil", ["standard error", "standard output", "exit status"]),
    ("man/man1/morvutil.1", "DIAGNOSTICS", ["standard error", "standard output", "exit status"]),
]


def sections(path):
    """{heading: [paragraph, ...]} of a markdown file or an mdoc page; code
    blocks are no paragraphs."""
    with open(path) as f:
        text = f.read()
    found, heading, paragraph = {}, None, []

    def close():
        if heading is not None and paragraph:
            found.setdefault(heading, []).append(" ".join(paragraph))
        paragraph.clear()

    in_code = False
    for line in text.split("\n"):
        # A fence, or an mdoc display, whose "# comment" is no heading.
        if line.startswith("```") or line.startswith(".Bd") or line.startswith(".Ed"):
            close()
            in_code = not line.startswith(".Ed") and not (line.startswith("```") and in_code)
            continue
        if in_code:
            continue
        m = re.match(r"^#+ (.*)$", line) or re.match(r"^\.Sh (.*)$", line)
        if m:
            close()
            heading = m.group(1).strip()
        elif line.strip() == "" or line.startswith(".Pp"):
            close()
        else:
            # mdoc macros keep their words: ".Ql cannot open /proc" reads on.
            paragraph.append(re.sub(r"^\.[A-Z][a-z]+ ?", "", line))
    close()
    return found


def ci_packages(source):
    """The packages .ci/run installs, each line of its list a group."""
    with open(os.path.join(source, ".ci", "run")) as f:
        m = re.search(r"^packages=\((.*?)^\)", f.read(), re.S | re.M)
    return [line.split("#")[0].split() for line in m.group(1).split("\n") if line.split("#")[0].strip()]


def required_versions(source):
    """{tool: version} that the build asks for: cmake_minimum_required, and
    the GCC the Buildroot package depends on."""
    with open(os.path.join(source, "CMakeLists.txt")) as f:
        cmake = re.search(r"cmake_minimum_required\(VERSION ([0-9.]+)", f.read()).group(1)
    config = os.path.join(source, "contrib", "buildroot", "package", "libmorv-lib-utility",
                          "Config.in")
    with open(config) as f:
        gcc = re.search(r"BR2_TOOLCHAIN_GCC_AT_LEAST_([0-9]+)", f.read()).group(1)
    return {"cmake": cmake, "GCC": gcc}


def check_prerequisites(source):
    """The line in the Quick start: what it names is what CI installs, and
    the versions are those the build asks for."""
    quick = sections(os.path.join(source, "README.md")).get("Quick start", [])
    line = next((p for p in quick if p.startswith("**Prerequisites**")), None)
    if line is None:
        return ["README.md: the Quick start names no prerequisites (a **Prerequisites** line)"]
    versions = required_versions(source)
    failures = [f"README.md: the prerequisites do not say `{tool} {version} or later`"
                for tool, version in versions.items() if f"{tool} {version} or later" not in line]
    named = []
    for span in re.findall(r"`([^`]*)`", line):
        words = span.split()
        if words[:2] == ["apt-get", "install"]:
            named += words[2:]
        elif words and all(re.fullmatch(r"[a-z0-9][a-z0-9.+:-]*", w) for w in words):
            named += words
    groups = ci_packages(source)
    # make comes with the machine image's build-essential, not .ci/run.
    known = {p for g in groups for p in g} | {"make"}
    failures += [f"README.md: prerequisite {p} is not one .ci/run installs" for p in named
                 if p not in known]
    failures += [f"README.md: the prerequisites do not name {p}, which .ci/run installs first"
                 for p in groups[0] if p not in named]
    if not failures:
        print(f"PASS: README.md: prerequisites {' '.join(named)}, as .ci/run has them, and "
              f"{', '.join(f'{t} {v}' for t, v in versions.items())}")
    return failures


def check_tool_listing(source, build):
    """Every sub-command of the built morvutil is listed with its statuses."""
    tool = os.path.join(build, "examples", "morvutil")
    if not os.access(tool, os.X_OK):
        print(f"SKIP: README.md: the morvutil listing (no {tool} in this build)")
        return []
    out = subprocess.run([tool, "help"], stdout=subprocess.PIPE, text=True).stdout
    usages = [l.split(": ", 1)[1] for l in out.split("\n") if l.startswith(" ") and ": " in l]
    listing = [text for language, _, text, _ in blocks(os.path.join(source, "README.md"))
               if language == "text" and text.startswith("morvutil ")]
    lines = listing[0].rstrip("\n").split("\n") if listing else []
    failures = []
    for usage in usages:
        if usage == "help":
            continue
        line = next((l for l in lines if re.match(r"morvutil %s  " % re.escape(usage), l)), None)
        if line is None:
            failures.append(f"README.md: the morvutil listing has no line for `{usage}`")
        elif not re.search(r"\([0-9]: [^()]*\)$", line):
            failures.append(f"README.md: the listing's `{usage}` names no exit status: {line}")
    for l in lines:
        if not any(l.startswith("morvutil " + u + " ") for u in usages):
            failures.append(f"README.md: the listing names what morvutil has not: {l}")
    if not failures:
        print(f"PASS: README.md: the morvutil listing, {len(usages) - 1} sub-commands with their statuses")
    return failures


def check_runner_table(source):
    """The board tester's table says what `run-tests --help` says."""
    with open(os.path.join(source, "tests", "run-tests.in")) as f:
        runner = f.read()
    help_text = runner[runner.index("Options:"):runner.index("Ctrl-C")]
    options = re.findall(r"^  (--[a-z-]+ [A-Z]+)", help_text, re.M)
    variables = re.findall(r"^  (MORV_[A-Z_]+)=(\S+)", help_text, re.M)
    with open(os.path.join(source, BOARD_TESTER)) as f:
        rows = [l for l in f.read().split("\n") if l.startswith("| `")]
    first_cells = [r.split(" | ")[0] for r in rows]
    failures = []
    for o in options:
        if not any(f"`{o}`" in c for c in first_cells):
            failures.append(f"{BOARD_TESTER}: the board tester's table has no row for `{o}`")
    for name, values in variables:
        first, *others = values.split("|")
        cell = next((c for c in first_cells if f"`{name}={first}`" in c), None)
        if cell is None:
            failures.append(f"{BOARD_TESTER}: the board tester's table has no row for `{name}={first}`")
            continue
        for v in others:
            if f"`{v}`" not in cell and f"`{name}={v}`" not in cell:
                failures.append(f"{BOARD_TESTER}: the row of {name} lacks `{v}`, which run-tests --help has")
    if not failures:
        print(f"PASS: {BOARD_TESTER}: the board tester's table has run-tests' {len(options)} options and "
              f"{len(variables)} variables")
    return failures


def check_build_machine_tests(source):
    """The board tester's page builds the tests package for the build machine too."""
    with open(os.path.join(source, "CMakePresets.json")) as f:
        presets = {p["name"]: p for p in json.load(f)["configurePresets"]}

    def setting(name, key):
        p = presets.get(name, {})
        here = p.get("cacheVariables", {}).get(key) if key != "toolchainFile" else p.get(key)
        if here is not None:
            return here
        parents = p.get("inherits", [])
        for parent in [parents] if isinstance(parents, str) else parents:
            value = setting(parent, key)
            if value is not None:
                return value
        return None

    native = [n for n in presets
              if setting(n, "BUILD_TESTING") == "ON" and setting(n, "toolchainFile") is None]
    for language, _, text, _ in blocks(os.path.join(source, BOARD_TESTER)):
        for m in re.finditer(r"cmake --build --preset (\S+) --target all deb", text):
            if language == "sh" and m.group(1) in native:
                print(f"PASS: {BOARD_TESTER}: the tests package for the build machine, preset "
                      f"{m.group(1)}")
                return []
    return [f"{BOARD_TESTER}: no block builds the tests package for the build machine (a preset of "
            f"{', '.join(native)} with --target all deb)"]


def check_facts(source):
    failures = []
    for document, section, words in FACTS:
        paragraphs = sections(os.path.join(source, document)).get(section, [])
        if any(all(w in p for w in words) for p in paragraphs):
            print(f"PASS: {document}: {section} says {', '.join(words)}")
        else:
            failures.append(f"{document}: no paragraph of {section} says all of {', '.join(words)}")
    return failures


def blocks(path):
    """(language, info words, text, first line number) of each fenced block."""
    found = []
    with open(path) as f:
        lines = f.read().split("\n")
    i = 0
    while i < len(lines):
        m = re.match(r"^```(\S*)\s*(.*)$", lines[i])
        if not m:
            i += 1
            continue
        language, info = m.group(1), m.group(2).split()
        start = i + 1
        i += 1
        while i < len(lines) and not lines[i].startswith("```"):
            i += 1
        found.append((language, info, "\n".join(lines[start:i]) + "\n", start + 1))
        i += 1
    return found


def option(info, name):
    for word in info:
        if word.startswith(name + "="):
            return word[len(name) + 1:]
    return None


def compile_block(language, info, text, where, line, source, build, cc, cxx, work):
    """(failures, passes): run on a pool's thread, so it prints nothing."""
    failures, passes = [], []
    os.makedirs(work)
    fragment = "fragment" in info
    include = ["-I" + os.path.join(source, "include")]
    library = [os.path.join(build, "libmorv_lib_utility.so"), "-Wl,-rpath," + build]
    if language == "c":
        compiler, standards, stub, suffix, extra = cc, C_STANDARDS, C_STUB, ".c", []
    else:
        compiler, standards, stub, suffix, extra = cxx, CXX_STANDARDS, CXX_STUB, ".cpp", [
            "-fno-exceptions"]
    program = stub % (line, where, text) if fragment else '#line %d "%s"\n%s' % (line, where, text)
    src = os.path.join(work, "block" + suffix)
    with open(src, "w") as f:
        f.write(program)
    for std in standards:
        cmd = [compiler, "-std=" + std] + extra + WARNINGS + include + [src, "-o",
                                                                        os.path.join(work, "block")]
        cmd += library
        p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        if p.returncode != 0:
            failures.append(f"{where}:{line}: {language} block does not build as {std}:\n{p.stdout}")
        else:
            passes.append(f"PASS: {where}:{line}: {language} {'fragment ' if fragment else ''}as {std}")
    return failures, passes


def run_user_path(steps, source, work):
    """steps: (kind, text, where, line) in order; kind is file=PATH, sh or console."""
    failures = []
    home = os.path.join(work, "home")
    tree = os.path.join(work, "source")
    os.makedirs(home)
    shutil.copytree(source, tree, ignore=shutil.ignore_patterns("build", ".git"))
    env = dict(os.environ, HOME=home)
    for key in ("CMAKE_PREFIX_PATH", "PKG_CONFIG_PATH", "PKG_CONFIG_LIBDIR", "PKG_CONFIG_SYSROOT_DIR",
                "LD_LIBRARY_PATH", "DESTDIR", "CMAKE_TOOLCHAIN_FILE"):
        env.pop(key, None)
    # What each step exports holds for the next, as in the user's shell.
    state = os.path.join(work, "environment")
    with open(state, "w"):
        pass

    def shell(script, errexit):
        # A transcript's line is typed at a prompt: its own status is its own.
        wrapped = f'set -a; . "{state}"; set +a\n{script}\nexport -p > "{state}.new"\n'
        p = subprocess.run(["bash"] + (["-e"] if errexit else []) + ["-c", wrapped], cwd=tree,
                           env=env,
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        if os.path.exists(state + ".new"):
            os.replace(state + ".new", state)
        return p.returncode, p.stdout

    for kind, text, where, line in steps:
        if kind.startswith("file="):
            path = kind[len("file="):].replace("~", home, 1)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(text)
            continue
        if kind == "sh":
            rc, out = shell(text, True)
            if rc != 0:
                failures.append(f"{where}:{line}: the commands failed ({rc}):\n{text}\n{out}")
                return failures
            print(f"PASS: {where}:{line}: commands")
            continue
        # A transcript: each $ line, then what it prints.
        commands = []
        for l in text.rstrip("\n").split("\n"):
            if l.startswith("$ "):
                commands.append([l[2:], []])
            elif commands:
                commands[-1][1].append(l)
        for command, expected in commands:
            rc, out = shell(command, False)
            got = out.rstrip("\n").split("\n") if out.strip("\n") else []
            if rc != 0 or got != expected:
                failures.append(f"{where}:{line}: `{command}` gave status {rc} and:\n{out}"
                                f"where the text shows:\n" + "\n".join(expected))
            else:
                print(f"PASS: {where}:{line}: $ {command}")
    return failures


def section_lines(path, heading):
    """The first and last line numbers of a ## section, or None."""
    with open(path) as f:
        lines = f.read().split("\n")
    start = None
    for number, line in enumerate(lines, 1):
        if line.startswith("## "):
            if start is not None:
                return start, number - 1
            if line[3:].strip() == heading:
                start = number
    return (start, len(lines)) if start is not None else None


def run_cross_path(steps, source, work):
    missing = [f"{tool} (apt-get install {package})" for tool, package in CROSS_TOOLS
               if shutil.which(tool) is None]
    if missing:
        print(f"SKIP: README.md: {CROSS_SECTION}: not installed: {', '.join(missing)}")
        if os.environ.get("MORV_REQUIRE_ALL") == "1":
            return [f"README.md: {CROSS_SECTION} cannot run: {', '.join(missing)} missing"]
        return []
    return run_user_path(steps, source, work)


def main():
    source, build, cc, cxx = sys.argv[1:5]
    compile_only = "--compile-only" in sys.argv
    documents = [os.path.join(source, "README.md")]
    docs = os.path.join(source, "docs")
    if os.path.isdir(docs):
        documents += sorted(os.path.join(docs, f) for f in os.listdir(docs) if f.endswith(".md"))
    failures = check_prerequisites(source) + check_tool_listing(source, build)
    failures += check_runner_table(source) + check_build_machine_tests(source) + check_facts(source)
    compiled = []
    # The blocks compile on every processor while the paths below run.
    with tempfile.TemporaryDirectory() as work, \
            concurrent.futures.ThreadPoolExecutor(os.cpu_count() or 2) as pool:
        for document in documents:
            where = os.path.relpath(document, source)
            steps, cross = [], []
            lines = section_lines(document, CROSS_SECTION) if where == "README.md" else None
            if where == "README.md" and lines is None:
                failures.append(f"README.md: no section \"{CROSS_SECTION}\"")
            for language, info, text, line in blocks(document):
                if language in ("c", "cpp"):
                    compiled.append(pool.submit(compile_block, language, info, text, where, line,
                                                source, build, cc, cxx,
                                                os.path.join(work, f"block{len(compiled)}")))
                name = option(info, "file")
                if lines and lines[0] <= line <= lines[1]:
                    # The cross path: its files, every sh block, its transcripts.
                    if name:
                        cross.append(("file=" + name, text, where, line))
                    elif language in ("sh", "console"):
                        cross.append((language, text, where, line))
                elif name:
                    steps.append(("file=" + name, text, where, line))
                elif language == "sh" and "user-path" in info:
                    steps.append(("sh", text, where, line))
                elif language == "console":
                    steps.append(("console", text, where, line))
            if steps and not compile_only:
                failures += run_user_path(steps, source, os.path.join(work, where.replace("/", "_")))
            if lines and not compile_only:
                if not cross:
                    failures.append(f"README.md: {CROSS_SECTION} has no commands")
                else:
                    failures += run_cross_path(cross, source, os.path.join(work, "cross"))
        for block in compiled:
            failed, passed = block.result()
            failures += failed
            for message in passed:
                print(message)
    for f in failures:
        print("FAIL: " + f)
    print(f"{len(compiled)} code blocks, {len(failures)} failures")
    if not compiled:
        print("FAIL: no code block found")
        return 1
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
