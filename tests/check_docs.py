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

Usage: check_docs.py SOURCE_DIR BUILD_DIR CC CXX [--compile-only]
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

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
    failures = []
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
            print(f"PASS: {where}:{line}: {language} {'fragment ' if fragment else ''}as {std}")
    return failures


def run_user_path(steps, source, work):
    """steps: (kind, text, where, line) in order; kind is file=PATH, sh or console."""
    failures = []
    home = os.path.join(work, "home")
    tree = os.path.join(work, "source")
    os.makedirs(home)
    shutil.copytree(source, tree, ignore=shutil.ignore_patterns("build", ".git"))
    env = dict(os.environ, HOME=home)
    for key in ("CMAKE_PREFIX_PATH", "PKG_CONFIG_PATH", "LD_LIBRARY_PATH", "DESTDIR"):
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


def main():
    source, build, cc, cxx = sys.argv[1:5]
    compile_only = "--compile-only" in sys.argv
    documents = [os.path.join(source, "README.md")]
    docs = os.path.join(source, "docs")
    if os.path.isdir(docs):
        documents += sorted(os.path.join(docs, f) for f in os.listdir(docs) if f.endswith(".md"))
    failures = []
    compiled = 0
    with tempfile.TemporaryDirectory() as work:
        for document in documents:
            where = os.path.relpath(document, source)
            steps = []
            for language, info, text, line in blocks(document):
                if language in ("c", "cpp"):
                    failures += compile_block(language, info, text, where, line, source, build,
                                              cc, cxx, work)
                    compiled += 1
                name = option(info, "file")
                if name:
                    steps.append(("file=" + name, text, where, line))
                elif language == "sh" and "user-path" in info:
                    steps.append(("sh", text, where, line))
                elif language == "console":
                    steps.append(("console", text, where, line))
            if steps and not compile_only:
                failures += run_user_path(steps, source, os.path.join(work, where.replace("/", "_")))
    for f in failures:
        print("FAIL: " + f)
    print(f"{compiled} code blocks, {len(failures)} failures")
    if compiled == 0:
        print("FAIL: no code block found")
        return 1
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
