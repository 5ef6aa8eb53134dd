#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Mutation pass over the C++ layer, the headers of include/morv/.

Each mutant changes one operator, constant or call of one header.  It is
killed when the layer's tests notice: the compile-fail table (g++) no longer
refuses a misuse, the header matrix (g++, C++17 and C++20) fails, or
test_cpp_api (from the ASan and UBSan build, which sees a slot too few) or
test_faults (from the plain build, where strace can follow it) or
test_process_handles (plain) fails, each
built against the mutant and linked as its build links it; or
test_morvutil fails on the tool (morvutil) rebuilt with the mutant.  Prints every
survivor; exits 1 when one survives that is not listed below as equivalent.

Usage: scripts/mutate.py [--only TEXT] [--header NAME]... [--jobs N]
  (after cmake --workflow --preset default and asan; --only TEXT takes the
  mutants of the lines that hold TEXT, --header NAME those of the header
  NAME (result.hpp, detail/cxx17.hpp), --jobs N tries N mutants at once:
  the processors by default)
"""
import argparse
import concurrent.futures
import json
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LAYER = os.path.join(ROOT, "include", "morv")
HEADERS = sorted(os.path.relpath(os.path.join(d, f), LAYER)
                 for d, _, files in os.walk(LAYER) for f in files if f.endswith(".hpp"))
# Each program, from the build it is taken from.
PROGRAMS = {"test_cpp_api": "asan", "test_faults": "default", "test_process_handles": "default"}
# The tool's C++ part, which scans /proc as the layer does: rebuilt with the
# mutant, and judged by test_morvutil run on it.
TOOL = ("morvutil", "morvutil_procs.cpp", "test_morvutil")

# (what, pattern, replacement): each match of pattern, one at a time.
OPERATORS = [
    # Spaced, so that template brackets are left alone.
    ("relation", r" >= ", " > "),
    ("relation", r" > ", " >= "),
    ("relation", r" <= ", " < "),
    ("relation", r" < ", " <= "),
    ("equality", r" == ", " != "),
    ("equality", r" != ", " == "),
    ("logic", r" && ", " || "),
    ("logic", r" \|\| ", " && "),
    ("negation", r"if \(!", "if ("),
    ("constant", r"\+ 1\b", "+ 0"),
    ("constant", r"- 1\b", "- 0"),
    ("constant", r"\+ 2\b", "+ 1"),
    ("constant", r"- 2\b", "- 1"),
    ("constant", r"\b2\)", "1)"),
    ("constant", r"= 8;", "= 1;"),
    ("constant", r"\*= 4", "*= 2"),
    ("errno", r"\bEINVAL\b", "ENOENT"),
    ("errno", r"\bE2BIG\b", "EINVAL"),
    ("errno", r"\bEOVERFLOW\b", "ENOENT"),
    ("errno", r"failure\(errno\)", "failure(ENOENT)"),
    ("errno", r"\bENOTDIR\b", "EIO"),
    ("errno", r"io_error", "invalid_argument"),
    ("category", r"generic_category", "system_category"),
    ("flag", r"\| O_CLOEXEC", ""),
    ("call", r"value\.shrink_to_fit\(\);", ";"),
    ("call", r"checked\(\);", ";"),
    ("call", r"\+\+c\.high;", ";"),
    ("call", r"\+\+c\.copied;", ";"),
    ("call", r"\+\+c\.escaped;", ";"),
    ("call", r"c\.cut = true;", ";"),
    ("call", r"line_ \+= ' ';", ";"),
    ("call", r"first_ = false;", ";"),
    ("call", r"std::abort\(\);", ";"),
    ("call", r"\(void\)::close\(old\);", ";"),
    ("value", r"return true;", "return false;"),
    ("value", r"return false;", "return true;"),
    ("value", r"emmc::present;", "emmc::absent;"),
    ("value", r"return emmc::absent;", "return emmc::present;"),
    ("value", r"in_run = b >= 0x80;", "in_run = false;"),
    ("value", r"runs \+= in_run \? 0 : 1;", "runs += 1;"),
    ("value", r"length == 0 \? 2 : length", "length"),
    ("value", r"SIZE_MAX : a \+ b", "a + b : a + b"),
    ("value", r"std::exchange\(fd_, -1\)", "fd_"),
    ("attribute", r"class \[\[nodiscard\]\] result", "class result"),
    ("attribute", r"\[\[nodiscard\]\] int release", "int release"),
    ("constraint", r"std::is_convertible_v<U &&, T>", "true"),
    ("constraint", r"= delete;", "{ return has_value(); }"),
    ("check", r"bad_command_table\(\"a command without", "(void)(\"a command without"),
    ("check", r"bad_command_table\(\"a command named", "(void)(\"a command named"),
    ("return", r"T value\(\) &&", "T &&value() &&"),
]

# Mutants that cannot change what a caller sees, each with the reason.
EQUIVALENT = {
    "return a >= SIZE_MAX - b ? SIZE_MAX : a + b;":
        "at a == SIZE_MAX - b the sum is SIZE_MAX either way",
    "return used > max_command_line ? 0 : max_command_line - used;":
        "at used == max_command_line the room is 0 either way",
    "decltype(std::declval<It &>() == std::declval<Sentinel &>())>>":
        "an iterator that has != has == too: the same overloads are chosen",
    "size >= std::string().max_size())":
        "where a std::string holds more than INT_MAX (64-bit) the int check decides first; "
        "the armhf preset runs the row that tells them apart",
    "return detail::failure(ENOENT); // more processes than ids":
        "reached only with more than INT_MAX / 4 processes running",
    "if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target)":
        "an exe link is never empty: readlink() does not return 0 for it",
    "if (slash == std::string_view::npos) / return true;":
        "the kernel's exe links are absolute paths: they always hold a /",
    "if (left < 0)":
        "at no time left the poll of 0 ms asks once more, and the next round ends it",
    "if (n <= 0 || static_cast<size_t>(n) >= sizeof target)":
        "an exe link is never empty: readlink() does not return 0 for it",
    "if (n < 0 && static_cast<size_t>(n) >= sizeof target)":
        "the kernel writes an exe link within a page, its NUL included: readlink() never fills "
        "the 4096 bytes, so only n < 0 is left",
    "if (n < 0 || static_cast<size_t>(n) > sizeof target)":
        "the kernel writes an exe link within a page, its NUL included: readlink() never fills "
        "the 4096 bytes",
    "if (start == 0) / return true;":
        "the kernel's exe links are absolute paths: they always hold a /",
    "return ::readlink(link, target, sizeof target) <= 0 && errno == ENOENT ? 1 : 0;":
        "an exe link is never empty: readlink() does not return 0 for it",
    "p.error = exited <= 0 ? -exited : 0;": "at exited == 0 the error is -0, 0 either way",
    "return exited <= 0 ? -exited : ESRCH;": "reached only where exited is not 0",
    "if (fd <= 0 && pid <= 0)": "a handle with a pidfd has a pid above 0, descriptor 0 too",
    "return EBADF; / const int exited = fd > 0 ? poll_readable(fd, 0) : pid_exited(pid);":
        "the signal still goes through the pidfd, which a process that has ended answers with "
        "ESRCH, as the look by pid does",
    "if (fd > 0) {": "descriptor 0 waits by looks every 10 ms instead of poll(): the same answer",
    "if (timeout_ms < 0)": "a timeout of 0 gives now + 0 either way",
    "return timeout_ms >= INT64_MAX - now ? INT64_MAX : now + timeout_ms;":
        "at timeout_ms == INT64_MAX - now the sum is INT64_MAX either way",
    "const int r = poll_readable(fd, left >= INT_MAX ? INT_MAX : static_cast<int>(left));":
        "at left == INT_MAX the poll waits INT_MAX ms either way",
    "const timespec pause{0, static_cast<long>(left <= 10 ? left : 10) * 1000000L};":
        "at left == 10 the pause is 10 ms either way",
    "if (!(ms >= 0)) // NaN too": "at 0 ms the rest gives 0 too",
    'const ssize_t n = ::readlink("/proc/self", self, sizeof self - 0);':
        "a pid never has 31 digits: the buffer's last byte stays 0",
    "const long pid = n >= 0 ? std::strtol(self, &end, 10) : -1;":
        "/proc/self is never an empty link: readlink() does not return 0 for it",
    "return n >= 0 && *end == '\\0' && pid == static_cast<long>(::getpid());":
        "/proc/self is never an empty link: readlink() does not return 0 for it",
    "#if !defined(__cpp_impl_three_way_comparison) || __cpp_impl_three_way_comparison <= 201907L":
        "in C++20 the operators it adds are those C++20 rewrites from ==: the written ones win, "
        "with the same answers",
}


def code_lines(text):
    """Indices of lines that are code, not comments: a preprocessor line only
    where it is a condition (a version check is code a mutant can change)."""
    for i, line in enumerate(text.split("\n")):
        stripped = line.strip()
        if stripped.startswith("//") or not stripped:
            continue
        if stripped.startswith("#") and not re.match(r"#\s*(if|elif)\b", stripped):
            continue
        yield i, line


def mutants(header, text):
    lines = text.split("\n")
    for what, pattern, replacement in OPERATORS:
        for i, line in code_lines(text):
            code = line.split("//")[0]
            for m in re.finditer(pattern, code):
                mutated = line[: m.start()] + replacement + line[m.end():]
                copy = list(lines)
                copy[i] = mutated
                yield {
                    "header": header,
                    "id": f"{header}:{i + 1}:{m.start() + 1}:{what}",
                    "line": line.strip(),
                    "mutated": mutated.strip(),
                    # The line before, to tell apart mutants of lines alike.
                    "context": lines[i - 1].strip() if i > 0 else "",
                    "text": "\n".join(copy),
                }


def build_commands(builds):
    result = {}
    for program, preset in PROGRAMS.items():
        build = os.path.join(builds, preset)
        with open(os.path.join(build, "compile_commands.json")) as f:
            commands = json.load(f)
        source = os.path.join(ROOT, "tests", program + ".cpp")
        entry = next(e for e in commands if e["file"] == source)
        words = shlex.split(entry["command"])
        tests_dir = os.path.join(build, "tests")
        with open(os.path.join(tests_dir, "CMakeFiles", program + ".dir", "link.txt")) as f:
            link = f.read().strip() # a command line for sh, as make runs it
        result[program] = (words, entry["directory"], link, tests_dir)
    return result


def tool_command(builds):
    tool, source, _ = TOOL
    build = os.path.join(builds, "default")
    with open(os.path.join(build, "compile_commands.json")) as f:
        commands = json.load(f)
    obj = f"CMakeFiles/{tool}.dir/{source}.o"
    entry = next(e for e in commands if e["file"] == os.path.join(ROOT, "examples", source)
                 and obj in e["command"])
    examples_dir = os.path.join(build, "examples")
    with open(os.path.join(examples_dir, "CMakeFiles", tool + ".dir", "link.txt")) as f:
        link = f.read().strip()
    return shlex.split(entry["command"]), entry["directory"], link, build


def run(cmd, cwd, timeout=180):
    """A mutant that hangs is killed, with all it started: a test's strace
    and probe outlived a killed test_faults."""
    p = subprocess.Popen(cmd, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                         text=True, errors="replace", start_new_session=True)
    try:
        out, _ = p.communicate(timeout=timeout)
        return p.returncode, out
    except subprocess.TimeoutExpired:
        os.killpg(p.pid, signal.SIGKILL)
        p.communicate()
        return -1, "timed out"


def rebuild(words, directory, link, link_dir, include, obj, target, source, exe):
    """Compiles source against the mutant's include first and links target
    as exe, as its build does; what killed the mutant, or None."""
    compile_cmd = [words[0], "-I" + include] + words[1:]
    compile_cmd[compile_cmd.index("-o") + 1] = obj
    rc, out = run(compile_cmd, directory)
    if rc != 0:
        return f"killed: {target} does not compile"
    link_cmd = link.replace(f"CMakeFiles/{target}.dir/{source}.o", shlex.quote(obj))
    link_cmd = link_cmd.replace(f"-o {target} ", f"-o {shlex.quote(exe)} ")
    rc, out = run(["sh", "-c", link_cmd], link_dir)
    if rc != 0:
        return f"killed: {target} does not link: " + out
    return None


def try_mutant(n, mutant, commands, tool, work):
    # A source tree of the mutant header, the C header and the table.
    tree = os.path.join(work, str(n))
    include = os.path.join(tree, "include")
    shutil.copytree(LAYER, os.path.join(include, "morv"))
    os.makedirs(os.path.join(tree, "tests"))
    if "header" in mutant:
        with open(os.path.join(include, "morv", mutant["header"]), "w") as f:
            f.write(mutant["text"])
    shutil.copy(os.path.join(ROOT, "include", "morv_lib_utility.h"), include)
    for name in ("cpp_misuse.cpp", "cpp_api_alone.cpp"):
        shutil.copy(os.path.join(ROOT, "tests", name), os.path.join(tree, "tests"))
    # The compile-fail table first: it is the cheapest, and the only judge of
    # attributes and constraints; then the header matrix, the only C++17 run.
    rc, out = run(["bash", os.path.join(ROOT, "tests", "check_cpp_misuse.sh"), tree,
                   "x86_64-linux-gnu", "g++"], ROOT)
    if rc != 0:
        return "killed by the compile-fail table"
    rc, out = run(["bash", os.path.join(ROOT, "tests", "check_cpp_header.sh"), tree,
                   "x86_64-linux-gnu", LIBRARY, "g++"], ROOT)
    if rc != 0:
        return "killed by the header matrix"
    for program, (words, directory, link, tests_dir) in commands.items():
        exe = os.path.join(tests_dir, f"{program}.mutant{n}")
        failed = rebuild(words, directory, link, tests_dir, include,
                         os.path.join(work, f"{n}.{program}.o"), program, f"{program}.cpp", exe)
        if failed:
            return failed
        rc, out = run([exe, "--gtest_brief=1"], tests_dir)
        os.unlink(exe)
        if rc != 0:
            return f"killed by {program}"
    if tool is not None:
        words, directory, link, build = tool
        name, source, driver = TOOL
        exe = os.path.join(directory, f"{name}.mutant{n}") # where its run path finds the library
        failed = rebuild(words, directory, link, directory, include,
                         os.path.join(work, f"{n}.{name}.o"), name, source, exe)
        if failed:
            return failed
        tests_dir = os.path.join(build, "tests")
        rc, out = run(["env", f"MORV_TOOL={exe}", f"MORV_TOOL_BUILD_DIR={build}",
                       os.path.join(tests_dir, driver), "--gtest_brief=1"], tests_dir)
        os.unlink(exe)
        if rc != 0:
            return f"killed by {driver}"
    return None


LIBRARY = os.path.join(ROOT, "build", "default", "libmorv_lib_utility.so")


def main():
    parser = argparse.ArgumentParser(usage=__doc__.split("Usage: ")[1].split("\n")[0])
    parser.add_argument("--only", help="the mutants of the lines that hold TEXT")
    parser.add_argument("--header", action="append", choices=HEADERS, help="only this header's")
    parser.add_argument("--jobs", type=int, default=os.cpu_count())
    args = parser.parse_args()
    commands = build_commands(os.path.join(ROOT, "build"))
    tool = tool_command(os.path.join(ROOT, "build"))
    all_mutants = []
    for header in args.header or HEADERS:
        with open(os.path.join(LAYER, header)) as f:
            all_mutants += mutants(header, f.read())
    # --only TEXT: the mutants of the lines holding TEXT, to check a change.
    if args.only is not None:
        all_mutants = [m for m in all_mutants if args.only in m["line"]]
    survivors = []
    with tempfile.TemporaryDirectory() as work:
        # The header as it is must pass, or every mutant would look killed.
        verdict = try_mutant("original", {}, commands, tool, work)
        if verdict is not None:
            print(f"the header itself is {verdict}")
            return 2
        with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
            futures = {pool.submit(try_mutant, n, m, commands, tool, work): m
                       for n, m in enumerate(all_mutants)}
            for future in concurrent.futures.as_completed(futures):
                m = futures[future]
                verdict = future.result()
                if verdict is None:
                    survivors.append(m)
    print(f"{len(all_mutants)} mutants, {len(all_mutants) - len(survivors)} killed")
    failed = 0
    for m in sorted(survivors, key=lambda m: m["id"]):
        reason = EQUIVALENT.get(m["mutated"]) or EQUIVALENT.get(m["context"] + " / " + m["mutated"])
        print(f"{'EQUIVALENT' if reason else 'SURVIVED'} {m['id']}: {m['line']}  ->  {m['mutated']}"
              + (f"  ({reason})" if reason else ""))
        failed |= reason is None
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
