#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The Yocto recipe and the Buildroot package, kept in step with the build.

- The Buildroot package, which builds the checkout, is of the checkout's
  version (1.5.0~dev between releases); the Yocto recipe is of the last
  release, the newest of CHANGELOG.md (the checkout's own, once released).
- The recipe's SRCREV is that release's commit: of that version, and, for
  releases made by scripts/release.sh, the commit where the version last
  became it, named in CHANGELOG.md's section of the release; the Buildroot
  hash file lists the tarball Buildroot makes of it, with the right hash.
  A clone without that history (shallow, or another's) skips what needs it,
  saying so.
- For each series of oe-core (the layer's LAYERSERIES_COMPAT and the others
  this check knows), every recipe's S is the directory the git fetcher
  unpacks its checkout to, and the recipe's LIC_FILES_CHKSUM files are
  found there with their checksums: what do_populate_lic reads, and parse
  never does.
- Every file the install lays down (this build, with its tests, as ptest
  builds it) falls into one of the recipe's packages as bitbake assigns them
  (the first package in PACKAGES whose FILES match), none is left
  unpackaged, none is named by two of the recipe's own FILES lines, and
  nothing of the tests lands outside -ptest.  A file added to the install
  without a package is caught: the check is run once more with one.
- Every program the runner starts is in -ptest; every command the tests run
  is in RDEPENDS of -ptest with the recipe's defaults.
- The Buildroot package's CMake options exist in the build; its source is
  the checkout its external tree sits in; it asks for the host cmake that
  cmake_minimum_required names.
- The post-build script that keeps the C++ run time out of a Buildroot
  image removes libstdc++, libatomic and libgomp where nothing in the target
  needs them, and keeps each that a program needs or that MORV_KEEP_LIBS
  names.
- Man pages and the morvutil option: for each value of the Buildroot
  option, an in-source build (as Buildroot's) with the package's options
  installs each page once, compressed, and morvutil and its page only with
  the option.  In the recipe, the tool's page is in the tool's package or
  in one that depends on it, and each of the recipe's FILES takes a file.

Usage: check_recipes.py SOURCE_DIR BUILD_DIR
"""
import fnmatch
import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile

YOCTO = "contrib/yocto/meta-morv"
RECIPE_DIR = YOCTO + "/recipes-support/libmorv-lib-utility"
BUILDROOT = "contrib/buildroot/package/libmorv-lib-utility"
PN = BPN = "libmorv-lib-utility"

failures = []


def fail(message):
    failures.append(message)
    print("FAIL: " + message)


# The first release made by scripts/release.sh: older ones name no commit.
PROCEDURE_SINCE = (1, 5, 0)


def project_version(text):
    return re.search(r"project\(morv_lib_utility VERSION (\d+\.\d+\.\d+)", text).group(1)


def full_version(text):
    """project()'s version, with the pre-release marker when there is one."""
    m = re.search(r'(?m)^set\(MORV_PRERELEASE "([^"]*)"\)', text)
    marker = m.group(1) if m else ""
    return project_version(text) + ("~" + marker if marker else "")


def numbers(version):
    return tuple(int(n) for n in version.split("~")[0].split("."))


def changelog_sections(source):
    """[(heading, text)] of CHANGELOG.md's ## sections, newest first."""
    text = open(os.path.join(source, "CHANGELOG.md")).read()
    parts = re.split(r"(?m)^## (.*)$", text)
    return [(parts[i].strip(), parts[i + 1]) for i in range(1, len(parts) - 1, 2)]


def released(heading):
    """The version a release's heading names ("1.5.0 - 2027-01-02"), or None."""
    m = re.fullmatch(r"(\d+\.\d+\.\d+)( - \d{4}-\d{2}-\d{2})?", heading)
    return m.group(1) if m else None


def recipe_file(source):
    names = [f for f in os.listdir(os.path.join(source, RECIPE_DIR)) if f.endswith(".bb")]
    if len(names) != 1:
        fail(f"{RECIPE_DIR} holds {len(names)} recipes, not one")
        return None, None
    return names[0], open(os.path.join(source, RECIPE_DIR, names[0])).read()


def assignments(text):
    """VAR = "value", VAR += "value", VAR:append ... with line continuations."""
    text = text.replace("\\\n", " ")
    out = []
    for m in re.finditer(r'(?m)^([A-Za-z0-9_:${}\-]+)\s*(\?\?=|\?=|\+=|=\+|:=|=)\s*"([^"]*)"',
                         text):
        out.append((m.group(1), m.group(2), " ".join(m.group(3).split())))
    return out


def git(source, *args):
    p = subprocess.run(["git", "-C", source, *args], stdout=subprocess.PIPE,
                       stderr=subprocess.DEVNULL, text=True)
    return p.stdout if p.returncode == 0 else None


def version_at(source, commit):
    text = git(source, "show", commit + ":CMakeLists.txt")
    return full_version(text) if text else None


def where_version_became(source, version):
    """The newest commit of HEAD's history at which the version became this."""
    log = git(source, "log", "--format=%H %P", "-G",
              r"^(project\(morv_lib_utility VERSION|set\(MORV_PRERELEASE )", "HEAD", "--",
              "CMakeLists.txt") or ""
    for line in log.split("\n"):
        if not line:
            continue
        commit, *parents = line.split()
        if version_at(source, commit) == version and \
                (not parents or version_at(source, parents[0]) != version):
            return commit
    return None


def check_versions(source, recipe_name, recipe):
    cmake = open(os.path.join(source, "CMakeLists.txt")).read()
    version = full_version(cmake)
    mk = open(os.path.join(source, BUILDROOT, "libmorv-lib-utility.mk")).read()
    m = re.search(r"(?m)^LIBMORV_LIB_UTILITY_VERSION = (\S+)$", mk)
    # The checkout's version, with its pre-release marker ("1.5.0~dev") or none.
    if not m or m.group(1) != version:
        fail(f"the Buildroot package is of version {m.group(1) if m else '?'}, not {version}")
    sections = changelog_sections(source)
    releases = [(released(h), body) for h, body in sections if released(h)]
    if "~" in version and (not sections or sections[0][0] != "Unreleased"):
        fail(f"{version} is between releases: CHANGELOG.md must begin with Unreleased")
    if "~" not in version and (not sections or released(sections[0][0]) != version):
        fail(f"{version} is a release: CHANGELOG.md must begin with its section")
    if not releases:
        fail("CHANGELOG.md names no release")
        return
    release, notes = releases[0]
    if numbers(release) > numbers(version) or ("~" in version and numbers(release) == numbers(version)):
        fail(f"CHANGELOG.md's newest release {release} is not older than {version}")
    pv = re.match(r".*_(\d+\.\d+\.\d+)\.bb$", recipe_name)
    if not pv or pv.group(1) != release:
        fail(f"the recipe {recipe_name} is not of the last release, {release}")
    srcrev = dict((k, v) for k, _, v in assignments(recipe)).get("SRCREV", "")
    if "AUTOREV" in srcrev:
        fail("the recipe follows AUTOREV, which asks the network at parse time")
    if not re.fullmatch(r"[0-9a-f]{40}", srcrev):
        fail(f"SRCREV is no pinned commit: {srcrev!r}")
        return
    by_procedure = numbers(release) >= PROCEDURE_SINCE
    if by_procedure:
        check_release_pins(source, release, notes, srcrev)
    if git(source, "rev-parse", "--git-dir") is None:
        print("SKIP: no git history here (a source tree without .git): SRCREV is not checked")
        return
    if git(source, "rev-parse", "--is-shallow-repository") == "true\n":
        print("SKIP: a shallow clone: where the version changed is not in it, SRCREV is not "
              "checked (git fetch --unshallow)")
        return
    at = version_at(source, srcrev)
    if at is None:
        print(f"SKIP: SRCREV {srcrev} is not in this clone's history: its version is not checked")
        return
    if at != release:
        fail(f"SRCREV {srcrev} is version {at}, the recipe {release}")
        return
    if git(source, "merge-base", "--is-ancestor", srcrev, "HEAD") is None:
        fail(f"SRCREV {srcrev} is not in HEAD's history")
        return
    if by_procedure:
        became = where_version_became(source, release)
        if became != srcrev:
            fail(f"SRCREV {srcrev[:12]} is not where the version became {release} "
                 f"({became or 'no such commit'})")
            return
        check_buildroot_hashes(source, release, srcrev)
        print(f"PASS: versions {version}, recipe {release}; SRCREV {srcrev[:12]} is where the "
              f"version became {release}")
    else:
        print(f"PASS: versions {version}, recipe {release}; SRCREV {srcrev[:12]} is {release} "
              f"(released before the CHANGELOG named commits)")


TARBALL = re.compile(r"(?m)^sha256\s+([0-9a-f]{64})\s+libmorv-lib-utility-(\S+)-git4\.tar\.gz$")


def check_release_pins(source, release, notes, srcrev):
    """What needs no history: the CHANGELOG and the hash file name the commit."""
    if srcrev not in notes:
        fail(f"CHANGELOG.md's section {release} does not name its commit, SRCREV {srcrev}")
    hashes = dict((v, h) for h, v in TARBALL.findall(
        open(os.path.join(source, BUILDROOT, "libmorv-lib-utility.hash")).read()))
    if srcrev not in hashes:
        fail(f"the Buildroot hash file lists no tarball of {srcrev}")
    for name in hashes:
        if name not in (srcrev, release):
            fail(f"the Buildroot hash file lists a tarball of {name}, neither {release} nor its commit")


def check_buildroot_hashes(source, release, srcrev):
    """Each listed tarball's hash, made again from the history."""
    hashes = dict((v, h) for h, v in TARBALL.findall(
        open(os.path.join(source, BUILDROOT, "libmorv-lib-utility.hash")).read()))
    for name, listed in hashes.items():
        if name == release:
            tagged = git(source, "rev-parse", "--verify", "-q", release + "^{commit}")
            if tagged is None:
                print(f"SKIP: no tag {release} here: its tarball's hash is not checked")
                continue
            if tagged.strip() != srcrev:
                fail(f"the tag {release} is {tagged.strip()}, not SRCREV {srcrev}")
                continue
        line = subprocess.run([sys.executable, os.path.join(source, "scripts", "buildroot_tarball.py"),
                               source, srcrev, PN, name], check=True, stdout=subprocess.PIPE,
                              text=True).stdout.split()
        if line[1] != listed:
            fail(f"the Buildroot hash of {line[2]} is {listed}, the tarball's {line[1]}")
        else:
            print(f"PASS: the Buildroot hash of {line[2]} is the tarball's")


# Where each series of oe-core unpacks a recipe's sources, from its
# bitbake.conf and its bitbake's git fetcher: UNPACKDIR (None: there is
# none, the fetcher unpacks below WORKDIR), BB_GIT_DEFAULT_DESTSUFFIX (None:
# a checkout goes to git/), the default S, and whether do_unpack's QA
# (insane.bbclass) stops a recipe whose S, as written, names ${WORKDIR} or
# is ${WORKDIR}/git or ${UNPACKDIR}/git.  A series the layer names and this
# table lacks is a failure: its layout is to be looked up.
SERIES = {
    "scarthgap": (None, None, "${WORKDIR}/${BP}", False),
    "styhead": ("${WORKDIR}/sources-unpack", None, "${WORKDIR}/${BP}", False),
    "walnascar": ("${WORKDIR}/sources-unpack", None, "${WORKDIR}/${BP}", False),
    "whinlatter": ("${WORKDIR}/sources", "${BP}", "${UNPACKDIR}/${BP}", True),
    "wrynose": ("${WORKDIR}/sources", "${BP}", "${UNPACKDIR}/${BP}", True),
    "blacksail": ("${WORKDIR}/sources", "${BP}", "${UNPACKDIR}/${BP}", True),
}
# Where a build keeps one recipe's work (below TMPDIR, by machine, PN and PV); any absolute path does.
WORKDIR = "/build/tmp/recipes/cortexa15t2hf-neon-oe-linux-gnueabi/RECIPE/VERSION"


class Datastore:
    """The little of bitbake's datastore that the layer's values use: ${VAR},
    inline Python with d.getVar and bb.utils.contains."""

    def __init__(self, values):
        self.values = dict(values)

    def getVar(self, name, expand=True):
        value = self.values.get(name)
        return self.expand(value) if value is not None and expand else value

    def expand(self, text):
        def python(m):
            return str(eval(m.group(0)[3:-1], {"d": self, "bb": Bb, "os": os}))

        for _ in range(20):
            new = re.sub(r"\$\{[a-zA-Z0-9\-_+./~:]+?\}",
                         lambda m: self.values.get(m.group(0)[2:-1], m.group(0)), text)
            new = re.sub(r"\$\{@(?:\{.*?\}|.)+?\}", python, new)
            if new == text:
                return text
            text = new
        raise ValueError(f"{text} does not settle")


class Bb:
    class utils:
        @staticmethod
        def contains(variable, checkvalues, truevalue, falsevalue, d):
            have = set((d.getVar(variable) or "").split())
            return truevalue if set(checkvalues.split()) <= have else falsevalue


def recipe_data(recipe, recipe_name, series):
    """The recipe's plain assignments on top of the series' layout."""
    unpackdir, destsuffix, default_s, _ = SERIES[series]
    pn, pv = recipe_name[:-3].split("_", 1) if "_" in recipe_name else (recipe_name[:-3], "1.0")
    values = {"WORKDIR": WORKDIR.replace("RECIPE", pn).replace("VERSION", pv), "PN": pn,
              "BPN": pn, "PV": pv, "BP": "${BPN}-${PV}", "S": default_s, "PTEST_ENABLED": "1"}
    if unpackdir:
        values["UNPACKDIR"] = unpackdir
    if destsuffix:
        values["BB_GIT_DEFAULT_DESTSUFFIX"] = destsuffix
    for name, op, value in assignments(recipe):
        if ":" in name:
            continue
        if op in ("=", ":="):
            values[name] = value
        elif op in ("?=", "??="):
            values.setdefault(name, value)
        elif op == "+=":
            values[name] = (values.get(name, "") + " " + value).strip()
        elif op == "=+":
            values[name] = (value + " " + values.get(name, "")).strip()
    return Datastore(values)


def layer_series(source):
    conf = open(os.path.join(source, YOCTO, "conf", "layer.conf")).read()
    m = re.search(r'(?m)^LAYERSERIES_COMPAT_\w+\s*=\s*"([^"]*)"', conf)
    return m.group(1).split() if m else []


def check_unpack(source):
    """Each recipe's S is where its git checkout is unpacked, in every series."""
    named = layer_series(source)
    for series in named:
        if series not in SERIES:
            fail(f"LAYERSERIES_COMPAT names {series}, whose unpack layout this check lacks")
    recipes = sorted(os.path.join(root, n) for root, _, names in
                     os.walk(os.path.join(source, YOCTO)) for n in names if n.endswith(".bb"))
    others = sorted(os.path.relpath(os.path.join(root, n), source) for root, _, names in
                    os.walk(os.path.join(source, YOCTO)) for n in names
                    if n.endswith((".bbappend", ".bbclass", ".inc")))
    if others:
        fail(f"{', '.join(others)}: the unpack check reads recipes alone; read these too")
    for path in recipes:
        name, text = os.path.basename(path), open(path).read()
        found = []
        for series in SERIES:
            d = recipe_data(text, name, series)
            try:
                s = os.path.normpath(d.getVar("S"))
                uris = d.getVar("SRC_URI").split()
                licenses = (d.getVar("LIC_FILES_CHKSUM") or "").split()
            except Exception as e:
                fail(f"{name}: S, SRC_URI or LIC_FILES_CHKSUM cannot be read on {series}: {e}")
                continue
            where = series + (" (the layer's)" if series in named else "")
            written = d.getVar("S", expand=False)
            if SERIES[series][3] and ("${WORKDIR}" in written or
                                      written in ("${WORKDIR}/git", "${UNPACKDIR}/git")):
                fail(f"{name}: on {where}, do_unpack's QA stops the build: S is written "
                     f"\"{written}\"")
                continue
            root = d.getVar("UNPACKDIR") or d.getVar("WORKDIR")
            checkouts = []
            for uri in uris:
                if not re.match(r"git(sm)?://", uri):
                    continue
                params = dict(p.split("=", 1) for p in uri.split(";")[1:] if "=" in p)
                suffix = params.get("destsuffix", d.getVar("BB_GIT_DEFAULT_DESTSUFFIX") or "git")
                checkouts.append(os.path.normpath(os.path.join(root, suffix)))
            if len(checkouts) != 1:
                fail(f"{name}: {len(checkouts)} git checkouts in SRC_URI on {series}, not one")
                continue
            if s != checkouts[0]:
                work = d.getVar("WORKDIR")
                fail(f"{name}: on {where}, S is {s.replace(work, '${WORKDIR}')}, but the git "
                     f"fetcher unpacks the checkout to {checkouts[0].replace(work, '${WORKDIR}')}:"
                     f" do_populate_lic would find no license file there")
                continue
            # S is the checkout of this repository: the license files are its own.
            for entry in licenses:
                file, *params = entry.split(";")
                md5 = dict(p.split("=", 1) for p in params if "=" in p).get("md5")
                there = os.path.join(source, file[len("file://"):])
                if not file.startswith("file://") or not os.path.isfile(there):
                    fail(f"{name}: on {series}, {entry} names no file of the checkout in S")
                elif hashlib.md5(open(there, "rb").read()).hexdigest() != md5:
                    fail(f"{name}: {file}'s md5 is not LIC_FILES_CHKSUM's {md5}")
                else:
                    found.append(f"{series} {os.path.relpath(s, d.getVar('WORKDIR'))}")
        if found:
            print(f"PASS: {name}: S is the git checkout, with its license file: "
                  f"{', '.join(dict.fromkeys(found))}")


def variables(build):
    cache = open(os.path.join(build, "CMakeCache.txt")).read()

    def cached(name, default):
        m = re.search(rf"(?m)^{name}:\w+=(.*)$", cache)
        return m.group(1) if m and m.group(1) else default

    prefix = "/usr"
    libdir = prefix + "/" + cached("CMAKE_INSTALL_LIBDIR", "lib")
    v = {
        "PN": PN, "BPN": BPN, "prefix": prefix, "exec_prefix": prefix,
        "bindir": prefix + "/bin", "sbindir": prefix + "/sbin", "libdir": libdir,
        "libexecdir": prefix + "/libexec", "includedir": prefix + "/include",
        "datadir": prefix + "/share", "mandir": prefix + "/share/man",
        "docdir": prefix + "/share/doc", "infodir": prefix + "/share/info",
        "sysconfdir": "/etc", "localstatedir": "/var", "sharedstatedir": "/com",
        "base_bindir": "/bin", "base_sbindir": "/sbin", "base_libdir": "/lib",
        "base_prefix": "", "SOLIBS": ".so.*", "SOLIBSDEV": ".so",
    }
    v["PTEST_PATH"] = libdir + "/" + BPN + "/ptest"
    v["FILES_SOLIBSDEV"] = "${base_libdir}/lib*${SOLIBSDEV} ${libdir}/lib*${SOLIBSDEV}"
    return v


def expand(text, v):
    for _ in range(5):
        text = re.sub(r"\$\{(\w+)\}", lambda m: v.get(m.group(1), m.group(0)), text)
    return text


# The classes' own FILES (bitbake.conf), for the packages the recipe leaves
# to them.
CLASS_FILES = {
    "${PN}": "${bindir}/* ${sbindir}/* ${libexecdir}/* ${libdir}/lib*${SOLIBS} ${sysconfdir} "
             "${sharedstatedir} ${localstatedir} ${base_bindir}/* ${base_sbindir}/* "
             "${base_libdir}/*${SOLIBS} ${datadir}/${BPN} ${libdir}/${BPN}/*",
    "${PN}-dev": "${includedir} ${FILES_SOLIBSDEV} ${libdir}/*.la ${libdir}/*.o "
                 "${libdir}/pkgconfig ${datadir}/pkgconfig ${datadir}/aclocal ${libdir}/cmake "
                 "${datadir}/cmake",
    "${PN}-staticdev": "${libdir}/*.a ${base_libdir}/*.a",
    "${PN}-doc": "${docdir} ${mandir} ${infodir} ${datadir}/gtk-doc ${datadir}/gnome/help",
    "${PN}-ptest": "${PTEST_PATH}",
}


def packages(recipe, v):
    """[(package, [patterns], [the recipe's own patterns])] in bitbake's order."""
    values = assignments(recipe)
    before = " ".join(val for k, op, val in values if k == "PACKAGE_BEFORE_PN")
    # The recipe's own PACKAGES =+ come after its inherit, so ahead of -ptest.
    first = " ".join(val for k, op, val in values if k == "PACKAGES" and op == "=+")
    order = first.split() + ["${PN}-ptest", "${PN}-src", "${PN}-dbg", "${PN}-staticdev",
                             "${PN}-dev", "${PN}-doc", "${PN}-locale"] + before.split() + ["${PN}"]
    result = []
    for p in order:
        own = []
        base = CLASS_FILES.get(p, "")
        for k, op, val in values:
            if k == "FILES:" + p:
                if op == "=":
                    base = ""
                own += val.split()
        own = expand(" ".join(own), v).split()
        patterns = expand(base, v).split() + own
        result.append((expand(p, v), patterns, own))
    return result


def matches(path, pattern):
    # A pattern matches the file, or a directory it lies in.
    return fnmatch.fnmatchcase(path, pattern) or path.startswith(pattern.rstrip("/") + "/")


def assign(files, pkgs):
    owner, unpackaged, twice = {}, [], []
    for f in files:
        first = next((name for name, patterns, _ in pkgs if any(matches(f, p) for p in patterns)),
                     None)
        if first is None:
            unpackaged.append(f)
        else:
            owner[f] = first
        own = [name for name, _, mine in pkgs if any(matches(f, p) for p in mine)]
        if len(own) > 1:
            twice.append((f, own))
    return owner, unpackaged, twice


def installed(build, destdir):
    subprocess.run(["cmake", "--install", build, "--prefix", "/usr"], check=True,
                   env=dict(os.environ, DESTDIR=destdir), stdout=subprocess.DEVNULL)
    files = []
    for root, dirs, names in os.walk(destdir):
        for n in names:
            files.append("/" + os.path.relpath(os.path.join(root, n), destdir))
    return sorted(files)


def check_files(recipe, build, v, extra=None):
    """Problems of the install against the recipe; extra: a file added to it."""
    problems = []
    with tempfile.TemporaryDirectory() as destdir:
        files = installed(build, destdir)
        # What the recipe's build does not install: Debian's own files.
        if "-DMORV_DEBIAN_FILES=OFF" in recipe.replace("\\\n", " "):
            files = [f for f in files if not f.startswith(v["docdir"] + "/" + PN)
                     and not f.startswith(v["datadir"] + "/lintian/")]
        if extra:
            files.append(extra)
        pkgs = packages(recipe, v)
        owner, unpackaged, twice = assign(files, pkgs)
        for f in unpackaged:
            problems.append(f"{f} is in no package")
        for f, names in twice:
            problems.append(f"{f} is named by the FILES of {', '.join(names)}")
        tests_dir = v["libexecdir"] + "/morv_lib_utility"
        for f, p in owner.items():
            if f.startswith(tests_dir + "/") and p != PN + "-ptest":
                problems.append(f"{f}, of the tests, is in {p}")
        ptest = PN + "-ptest"
        if not any(p == ptest for p in owner.values()):
            problems.append("nothing is in -ptest: was the build made with its tests?")
        for name, _, mine in pkgs:
            for pattern in mine:
                if not any(matches(f, pattern) for f in files):
                    problems.append(f"FILES:{name} {pattern} takes no installed file")
        tool = owner.get(v["bindir"] + "/morvutil")
        values = assignments(recipe)
        for f, p in owner.items():
            if not f.startswith(v["mandir"] + "/man1/"):
                continue
            rdepends = " ".join(expand(val, v) for k, _, val in values
                                if expand(k, v) == "RDEPENDS:" + p).split()
            if tool is None or (p != tool and tool not in rdepends):
                problems.append(f"{f}, the tool's page, is in {p}, which comes without "
                                f"the tool ({tool or 'not installed'})")
        return problems, owner


def check_runner(source, recipe_name, recipe, owner, v):
    runner = open(os.path.join(source, "tests", "run-tests.in")).read()
    tests_dir = v["libexecdir"] + "/morv_lib_utility"
    # Every program the runner starts from its directory is installed there.
    started = [f for f in owner if f.startswith(tests_dir + "/")]
    for f in started:
        if owner[f] != PN + "-ptest":
            fail(f"the runner's {f} is in {owner[f]}, not -ptest")
    if tests_dir + "/run-tests" not in owner:
        fail("run-tests is not installed")
    # With the recipe's defaults, which an image may trim.
    d = recipe_data(recipe, recipe_name, "blacksail")
    rdepends = " ".join(d.expand(val) for k, op, val in assignments(recipe)
                        if k == "RDEPENDS:${PN}-ptest").split()
    # What the tests run, and where they show that they run it.
    needs = {
        "morvutil": ("$prefix/bin/morvutil" in runner, "the runner runs the installed morvutil"),
        "strace": ("strace" in open(os.path.join(source, "tests", "test_faults.cpp")).read(),
                   "the fault table runs strace"),
        "bash": (re.search(r"\bbash \"\$tests/", runner) is not None,
                 "the runner runs check_syscalls.sh with bash"),
    }
    for package, (used, why) in needs.items():
        if used and package not in rdepends:
            fail(f"RDEPENDS:${{PN}}-ptest lacks {package}: {why}")
    print(f"PASS: {len(started)} installed test files in -ptest; RDEPENDS {' '.join(rdepends)}")


def check_buildroot(source):
    mk = open(os.path.join(source, BUILDROOT, "libmorv-lib-utility.mk")).read()
    cmake_text = ""
    for root, _, names in os.walk(source):
        if "/build" in root or "/.git" in root or "/contrib" in root:
            continue
        for n in names:
            if n == "CMakeLists.txt" or n.endswith(".cmake"):
                cmake_text += open(os.path.join(root, n), errors="replace").read()
    known = set(re.findall(r"option\((\w+)", cmake_text))
    known |= set(re.findall(r"set\((\w+)\s[^)]*CACHE", cmake_text))
    known.add("BUILD_TESTING")  # include(CTest)
    options = list(dict.fromkeys(re.findall(r"-D(\w+)=", mk)))
    for o in options:
        if o not in known:
            fail(f"the Buildroot package sets {o}, which the build does not have")
    if "$(eval $(cmake-package))" not in mk or "_INSTALL_STAGING = YES" not in mk:
        fail("the Buildroot package is no staged cmake-package")
    config = open(os.path.join(source, BUILDROOT, "Config.in")).read()
    gcc = re.search(r"BR2_TOOLCHAIN_GCC_AT_LEAST_(\d+)", config)
    if "BR2_INSTALL_LIBSTDCPP" not in config or not gcc or int(gcc.group(1)) < 10:
        fail("the Buildroot package does not ask for a C++ toolchain of GCC 10 or later (C++20)")
    for f in ("external.desc", "external.mk", "Config.in"):
        if not os.path.exists(os.path.join(source, "contrib/buildroot", f)):
            fail(f"contrib/buildroot has no {f} for BR2_EXTERNAL")
    print(f"PASS: Buildroot options {' '.join(options)} exist in the build")
    # The source is the checkout the external tree sits in.
    tree = os.path.join(source, "contrib/buildroot")
    name = re.search(r"(?m)^name:\s*(\S+)", open(os.path.join(tree, "external.desc")).read())
    site = re.search(r"(?m)^LIBMORV_LIB_UTILITY_SITE = (\S+)$", mk)
    method = re.search(r"(?m)^LIBMORV_LIB_UTILITY_SITE_METHOD = (\S+)$", mk)
    prefix = f"$(BR2_EXTERNAL_{name.group(1) if name else '?'}_PATH)"
    if not method or method.group(1) != "local" or not site or \
            not site.group(1).startswith(prefix) or \
            os.path.realpath(tree + site.group(1)[len(prefix):]) != os.path.realpath(source):
        fail(f"the Buildroot package's source is {site.group(1) if site else '?'} "
             f"({method.group(1) if method else '?'}), not the checkout from {prefix}")
    else:
        print(f"PASS: the Buildroot package builds the checkout, {site.group(1)}")
    # The host cmake it asks for is the one the build needs.
    need = re.search(r"cmake_minimum_required\(VERSION (\d+)\.(\d+)",
                     open(os.path.join(source, "CMakeLists.txt")).read()).groups()
    asked = re.findall(r"(?m)^\s*select BR2_HOST_CMAKE_AT_LEAST_(\d+)_(\d+)\b", config)
    if asked != [need]:
        fail(f"Config.in selects the host cmake {asked or 'Buildroot defaults to'}, "
             f"CMakeLists.txt needs {'.'.join(need)}")
    else:
        print(f"PASS: Config.in selects the host cmake {'.'.join(need)}, as CMakeLists.txt needs")
    check_buildroot_installs(source, mk, config)


def check_buildroot_runtime(source, build):
    """The post-build script on target trees as Buildroot lays them out."""
    script = os.path.join(source, "contrib/buildroot/drop-unused-cxx-runtime.sh")
    programs = {n: os.path.join(build, "examples", n) for n in ("morvutil", "morvutil_cpp")}
    library = os.path.join(build, "libmorv_lib_utility.so.1")
    runtime = {}
    for soname in ("libstdc++.so.6", "libatomic.so.1", "libgomp.so.1"):
        found = subprocess.run(["c++", "-print-file-name=" + soname], stdout=subprocess.PIPE,
                               text=True).stdout.strip()
        if os.path.isabs(found):
            runtime[soname] = os.path.realpath(found)
    missing = [p for p in list(programs.values()) + [library] if not os.path.exists(p)]
    if missing or "libstdc++.so.6" not in runtime or not shutil.which("readelf"):
        print(f"SKIP: the post-build script (no {', '.join(missing) or 'libstdc++ or readelf'})")
        return
    # (programs in the target, MORV_KEEP_LIBS, the run-time sonames that stay)
    rows = [
        (["morvutil"], "", set()),
        (["morvutil", "morvutil_cpp"], "", {"libstdc++.so.6"}),
        (["morvutil"], "libgomp.so.1", {"libgomp.so.1"} & set(runtime)),
    ]
    for installed, keep, stays in rows:
        with tempfile.TemporaryDirectory() as target:
            for d in ("lib", "usr/lib", "usr/bin"):
                os.makedirs(os.path.join(target, d))
            for soname, real in runtime.items():
                shutil.copy(real, os.path.join(target, "lib", os.path.basename(real)))
                os.symlink(os.path.basename(real), os.path.join(target, "lib", soname))
            shutil.copy(library, os.path.join(target, "usr/lib"))
            for n in installed:
                shutil.copy(programs[n], os.path.join(target, "usr/bin"))
            run = subprocess.run(["sh", script, target], stdout=subprocess.PIPE,
                                 stderr=subprocess.STDOUT, text=True,
                                 env=dict(os.environ, MORV_KEEP_LIBS=keep))
            left = set(os.listdir(os.path.join(target, "lib")))
            want = {n for soname, real in runtime.items() if soname in stays
                    for n in (soname, os.path.basename(real))}
            ours = {"libmorv_lib_utility.so.1"} | set(installed)
            have = set(os.listdir(os.path.join(target, "usr/lib"))) | \
                set(os.listdir(os.path.join(target, "usr/bin")))
            row = f"{' and '.join(installed)}{', MORV_KEEP_LIBS=' + keep if keep else ''}"
            if run.returncode != 0 or left != want or have != ours:
                fail(f"the post-build script with {row}: exit {run.returncode}, left "
                     f"{' '.join(sorted(left)) or 'nothing'} in lib/ and "
                     f"{' '.join(sorted(have))}, not {' '.join(sorted(want)) or 'nothing'}:\n"
                     f"{run.stdout}")
            else:
                print(f"PASS: the post-build script with {row} leaves "
                      f"{' '.join(sorted(stays)) or 'none'} of {' '.join(sorted(runtime))}")


def conf_opts(mk, config):
    """The .mk's CONF_OPTS for a configuration {symbol: value}."""
    active, opts = [True], []
    for line in mk.replace("\\\n", " ").splitlines():
        m = re.match(r"\s*ifeq \(\$\((\w+)\),(\w*)\)", line)
        if m:
            active.append(active[-1] and config.get(m.group(1), "") == m.group(2))
        elif line.strip() == "else":
            active[-1] = active[-2] and not active[-1]
        elif line.strip() == "endif":
            active.pop()
        elif active[-1]:
            m = re.match(r"LIBMORV_LIB_UTILITY_CONF_OPTS\s*(\+?=)(.*)", line)
            if m:
                opts = (opts if m.group(1) == "+=" else []) + m.group(2).split()
    return opts


def check_buildroot_installs(source, mk, config):
    """For each value of the morvutil option, what Buildroot's build installs."""
    symbol = re.search(r"(?m)^config (BR2_PACKAGE_LIBMORV_LIB_UTILITY_\w+)", config)
    if not symbol:
        fail("the Buildroot package has no morvutil option")
        return
    symbol = symbol.group(1)
    pages = sorted(os.path.relpath(os.path.join(root, n), os.path.join(source, "man"))
                   for root, _, names in os.walk(os.path.join(source, "man")) for n in names)
    for value in ("y", "n"):
        opts = conf_opts(mk, {"BR2_PACKAGE_LIBMORV_LIB_UTILITY": "y", symbol: value})
        files = in_source_install(source, opts + ["-DBUILD_TESTING=OFF"])  # as cmake-package
        man = sorted(os.path.relpath(f, "/usr/share/man") for f in files
                     if f.startswith("/usr/share/man/"))
        want = [p + ".gz" for p in pages if value == "y" or not p.startswith("man1/")]
        tool = "/usr/bin/morvutil" in files
        if man != want or tool != (value == "y"):
            fail(f"{symbol}={value}: the in-source build installs the pages {' '.join(man)} "
                 f"and {'the' if tool else 'no'} tool; expected {' '.join(want)}")
        else:
            print(f"PASS: {symbol}={value}: {len(man)} pages, each once, "
                  f"{'with' if tool else 'without'} the tool")


def in_source_install(source, options):
    """The files an in-source build with these options installs under /usr."""
    with tempfile.TemporaryDirectory() as scratch:
        tree = os.path.join(scratch, "src")
        top = os.path.realpath(source)
        # Neither a developer's build trees nor the history are source.
        shutil.copytree(top, tree, symlinks=True,
                        ignore=lambda d, names: [n for n in names if d == top and
                                                 n in ("build", ".git")])
        run = dict(stdout=subprocess.DEVNULL, check=True, cwd=tree)
        subprocess.run(["cmake", ".", "-DCMAKE_INSTALL_PREFIX=/usr"] + options, **run)
        subprocess.run(["cmake", "--build", ".", "-j", str(os.cpu_count() or 2)], **run)
        destdir = os.path.join(scratch, "dest")
        subprocess.run(["cmake", "--install", "."], env=dict(os.environ, DESTDIR=destdir), **run)
        return sorted("/" + os.path.relpath(os.path.join(root, n), destdir)
                      for root, _, names in os.walk(destdir) for n in names)


def main():
    source, build = sys.argv[1], sys.argv[2]
    recipe_name, recipe = recipe_file(source)
    if recipe is None:
        return 1
    check_versions(source, recipe_name, recipe)
    check_unpack(source)
    v = variables(build)
    problems, owner = check_files(recipe, build, v)
    for p in problems:
        fail(p)
    if not problems:
        counts = {}
        for p in owner.values():
            counts[p] = counts.get(p, 0) + 1
        print("PASS: every installed file in one package: " +
              ", ".join(f"{p} {n}" for p, n in sorted(counts.items())))
    # The check must catch a file that no package takes.
    stray = v["datadir"] + "/morv_lib_utility/added-without-a-package"
    caught, _ = check_files(recipe, build, v, extra=stray)
    if f"{stray} is in no package" not in caught:
        fail(f"a file added to the install without a package ({stray}) went unnoticed")
    else:
        print(f"PASS: a file added without a package is caught: {stray} is in no package")
    check_runner(source, recipe_name, recipe, owner, v)
    check_buildroot(source)
    check_buildroot_runtime(source, build)
    print(f"{len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
