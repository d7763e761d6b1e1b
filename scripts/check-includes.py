#!/usr/bin/env python3
"""Compiles every source of a build alone, with GCC and without precompiled
headers, for its syntax only, so that a missing #include or declaration fails
CI.

CI's build (scripts/test.sh) is made with clang, precompiled headers and the
libraries' sources compiled in batches: a source that forgets an #include
still builds there, as the precompiled header or an earlier source of its
batch brings the declaration in, and then the default build (GCC, neither of
them) stops on it. Here each source the build compiles (the sources of each
batch apart) is given to g++ -fsyntax-only with its own flags less the
precompiled header, clang's own flags and the sanitizers, with -DNDEBUG as in
a Release build: GCC's front end (its errors and its warnings, which are
errors where the build has -Werror) on every source, without a second build.

A source that passed is not compiled again while it, the headers it read and
its flags are the same (a cache outside the tree, keyed by their contents, so
a new clone of the tree finds it): a run after a small change costs seconds.

With --since REV only the sources a change since REV can have broken are
compiled: those changed (in commits after REV or in the working tree) and
those whose build read a changed file (the build's own dependency lists,
which hold every header a source reads alone, and more: the precompiled
header's and the other sources' of its batch); every source where a build
file changed, and where the build lists nothing for a source (not built).
On a machine whose cache is empty (a new CI runner) the whole pass costs
about as much as the build; a change's costs what its sources do.

--auto (scripts/test.sh) checks what the commits not yet checked on this
machine touched, however many they are (a landing of twenty commits whose
fifth forgot an include): where the cache holds a pass of every source with
this compiler, every source is taken and the cache passes those unchanged
since they passed here, so only the sources that changed since are
compiled; a machine without such a pass checks, on a branch, what a change
since where it left main touches (main passed before it); on main, what
the commits after the one the tree names as checked touch (.ci/includes-
checked, written by --mark); with none of these (or no main known) every
source, once: that pass is then recorded.

--mark checks as --auto does and, when every source it checked passed and
no tracked file differs from HEAD, writes HEAD's id into
.ci/includes-checked, to be committed with the landing: a new clone (a CI
runner whose cache is empty) then checks only what later commits touch,
however many they are, where it would check every source.

Usage: scripts/check-includes.py [-j JOBS] [--since REV | --auto | --mark] [BUILD_DIR]
  BUILD_DIR   a configured tree with compile_commands.json (default
              build-asan); a build of only some targets is enough (Qt's
              moc output, which some sources include, is made first), every
              source of the tree is checked
  -j JOBS     sources compiled at once (default: the number of processors)
  --since REV only the sources a change since the commit REV touches
  --auto      only the sources that changed since they passed on this
              machine, or since the commit the tree names as checked, as above
  --mark      as --auto, then name HEAD in .ci/includes-checked when it passed
Environment: KV_CHECK_CACHE, the cache folder (default
~/.cache/kestralvinox/check-includes); KV_CHECK_CXX, the compiler (g++).
"""
import argparse
import concurrent.futures
import hashlib
import json
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.realpath(os.path.join(os.path.dirname(__file__), ".."))
# The folders whose sources are ours; generated sources (moc output, the
# precompiled headers' stubs) are left out.
OWN = ("src/", "tests/", "tools/", "bench/", "fuzz/")
CACHE_DAYS = 30


def own_source(path):
    rel = os.path.relpath(path, ROOT)
    return rel.startswith(OWN) and not rel.startswith("..")


# The commit the program names in its About box and log, a definition whose
# value changes with every commit the build is configured at: checked with
# a value of its own, so that the sources given it are not compiled again
# for each new commit (a cache entry is keyed by the flags).
REVISION = "-DKV_SOURCE_REVISION="


def arguments(command, own_compiler):
    """The flags of a compile command without the output and the precompiled
    header; for GCC also without clang's own flags, debug information and the
    sanitizers (none of which changes what a source must declare)."""
    args = shlex.split(command)[1:]
    out = []
    i = 0
    while i < len(args):
        a = args[i]
        if a in ("-o", "-MF", "-MT", "-MQ", "-Xclang"):
            i += 2
            continue
        if a in ("-c", "-MD", "-MMD", "-Winvalid-pch") or (
                not own_compiler and a.startswith(("-g", "-fsanitize", "-fno-sanitize"))):
            i += 1
            continue
        out.append(REVISION + '"0"' if a.startswith(REVISION) else a)
        i += 1
    return out


def sources_of(entry):
    """The sources of a compile command: a batch (unity) file stands for the
    sources it includes, each compiled alone here."""
    path = entry["file"]
    if not os.path.isabs(path):
        path = os.path.join(entry["directory"], path)
    if "/Unity/unity_" in path:
        with open(path, encoding="utf-8") as f:
            return re.findall(r'^#include "([^"]+)"', f.read(), re.M)
    return [path]


class Hashes:
    """Content hashes of files, each file read once per run."""

    def __init__(self):
        self.known = {}

    def of(self, path):
        h = self.known.get(path)
        if h is None:
            try:
                with open(path, "rb") as f:
                    h = hashlib.sha256(f.read()).hexdigest()
            except OSError:
                h = "missing"
            self.known[path] = h
        return h


def portable(text):
    """Paths of this tree written without the tree's place, so that a clone
    elsewhere hits the same cache entries."""
    return text.replace(ROOT, "@ROOT@")


def local(text):
    return text.replace("@ROOT@", ROOT)


# The compiler runs with glibc's malloc asking for transparent huge pages, as
# in the build (CMakeLists.txt): a fifth less of its time goes to page faults.
TOOL_ENV = dict(os.environ)
TOOL_ENV.setdefault("GLIBC_TUNABLES", "glibc.malloc.hugetlb=1")

IDENTITIES = {}


def identity(compiler):
    """The compiler's version and the size and time of its front end, so that
    a new compiler checks every source again; None if it cannot be run."""
    if compiler not in IDENTITIES:
        try:
            text = subprocess.run([compiler, "--version"], capture_output=True, text=True, check=True).stdout
            front = subprocess.run([compiler, "-print-prog-name=cc1plus"], capture_output=True,
                                   text=True).stdout.strip()
            st = os.stat(front if os.path.isabs(front) else shutil.which(compiler))
            text += f"{front} {st.st_size} {st.st_mtime_ns}"
        except (OSError, TypeError, subprocess.CalledProcessError):
            text = None
        IDENTITIES[compiler] = text
    return IDENTITIES[compiler]


def dependencies(depfile):
    with open(depfile, encoding="utf-8") as f:
        text = f.read().replace("\\\n", " ")
    _, _, deps = text.partition(": ")
    return [os.path.normpath(d) for d in deps.split()]


# Files whose change can change every compile's flags: every source is
# checked again.
BUILD_FILES = re.compile(r"(^|/)CMakeLists\.txt$|^cmake/")


def changed_files(since):
    """The files of the tree changed since the commit since (in later commits
    or in the working tree, new files among them), as absolute paths; None if
    since is no commit of the tree."""
    if git("rev-parse", "--verify", "-q", since + "^{commit}").returncode != 0:
        return None
    diff = git("diff", "--name-only", "--no-renames", since)
    new = git("ls-files", "--others", "--exclude-standard")
    if diff.returncode != 0 or new.returncode != 0:
        return None
    return {os.path.join(ROOT, n) for n in (diff.stdout + new.stdout).splitlines() if n}


def git(*args):
    return subprocess.run(["git", "-C", ROOT, *args], capture_output=True, text=True)


def branch_point():
    """Where HEAD left main (origin's, else the local one), or None where
    HEAD is on main or no main is known."""
    head = git("rev-parse", "-q", "--verify", "HEAD").stdout.strip()
    for main in ("origin/main", "main"):
        if git("rev-parse", "-q", "--verify", main + "^{commit}").returncode == 0:
            base = git("merge-base", "HEAD", main).stdout.strip()
            return base if base and base != head else None
    return None


# The tree's own record of the last commit whose sources passed this check
# (--mark): what a clone without a cache starts from.
MARK = os.path.join(ROOT, ".ci", "includes-checked")


def marked_pass():
    """The commit .ci/includes-checked names, where it is an ancestor of
    HEAD (a record carried over from another history counts for nothing);
    else None."""
    try:
        with open(MARK, encoding="utf-8") as f:
            words = f.read().split()
    except OSError:
        return None
    if not words or not re.fullmatch(r"[0-9a-f]{40}", words[0]):
        return None
    if git("merge-base", "--is-ancestor", words[0], "HEAD").returncode != 0:
        return None
    return words[0]


def mark_head():
    """Names HEAD in the record when the tracked files are HEAD's own (the
    record itself aside): True when written."""
    status = git("status", "--porcelain", "--untracked-files=no").stdout.splitlines()
    if any(os.path.normpath(line[3:]) != os.path.relpath(MARK, ROOT) for line in status):
        print("check-includes: tracked files differ from HEAD: commit them, then --mark again", file=sys.stderr)
        return False
    head = git("rev-parse", "-q", "--verify", "HEAD").stdout.strip()
    with open(MARK, "w", encoding="utf-8") as f:
        f.write(head + "\n")
    print(f"check-includes: {os.path.relpath(MARK, ROOT)} names {head[:12]}: commit it with the landing")
    return True


def whole_pass_record(cache, compiler):
    """The file that says every source passed with this compiler here."""
    name = hashlib.sha256((identity(compiler) or compiler).encode()).hexdigest()[:16]
    return os.path.join(cache, "whole-pass-" + name)


def build_dependencies(build):
    """What the build's compile of each object read, as ninja recorded it:
    object path (relative to the build folder) -> set of absolute paths."""
    run = subprocess.run(["ninja", "-C", build, "-t", "deps"], capture_output=True, text=True)
    deps = {}
    current = None
    for line in run.stdout.splitlines():
        if not line.strip():
            continue
        if not line.startswith(" "):
            current = set()
            deps[line.split(": #deps")[0]] = current
        elif current is not None:
            current.add(os.path.normpath(os.path.join(build, line.strip())))
    return deps


def output_of(command):
    args = shlex.split(command)
    return args[args.index("-o") + 1] if "-o" in args else None


def generate_sources(build):
    """Makes Qt's moc output that some sources include, so that the check
    works after a build of only some targets; True when that succeeded."""
    listing = subprocess.run(["cmake", "--build", build, "--", "-t", "targets", "all"],
                             capture_output=True, text=True)
    if listing.returncode != 0:
        return True  # not a Ninja tree: the check needs a whole build there
    names = [line.split(":")[0] for line in listing.stdout.splitlines()]
    targets = sorted({os.path.basename(n) for n in names if n.endswith("_autogen") and "CMakeFiles" not in n})
    if not targets:
        return True
    run = subprocess.run(["cmake", "--build", build, "--target", *targets], capture_output=True, text=True)
    if run.returncode != 0:
        print(run.stdout[-4000:], run.stderr[-4000:], sep="\n", file=sys.stderr)
    return run.returncode == 0


def main():
    parser = argparse.ArgumentParser(add_help=True)
    parser.add_argument("build", nargs="?", default="build-asan")
    parser.add_argument("-j", type=int, default=os.cpu_count() or 2)
    group = parser.add_mutually_exclusive_group()
    group.add_argument("--since", metavar="REV")
    group.add_argument("--auto", action="store_true")
    group.add_argument("--mark", action="store_true")
    opts = parser.parse_args()
    build = os.path.realpath(opts.build)
    commands = os.path.join(build, "compile_commands.json")
    if not os.path.isfile(commands):
        print(f"check-includes: {commands} is missing: configure and build {opts.build} first", file=sys.stderr)
        return 2
    cxx = os.environ.get("KV_CHECK_CXX", "g++")
    if identity(cxx) is None:
        print(f"check-includes: {cxx} cannot be run (apt-get install g++)", file=sys.stderr)
        return 2
    cache = os.environ.get("KV_CHECK_CACHE") or os.path.join(
        os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache"), "kestralvinox", "check-includes")
    os.makedirs(cache, exist_ok=True)

    if not generate_sources(build):
        print(f"check-includes: Qt's generated sources could not be made in {opts.build}", file=sys.stderr)
        return 2
    with open(commands, encoding="utf-8") as f:
        entries = json.load(f)
    jobs = {}  # source -> (directory, compiler, arguments)
    objects = {}  # source -> the objects the build compiles it into
    for entry in entries:
        for source in sources_of(entry):
            source = os.path.normpath(source)
            if not own_source(source):
                continue
            # A test source is also compiled in its folder's batch
            # (KV_TEST_BATCHES), where its own program is not built.
            objects.setdefault(source, []).append(output_of(entry["command"]))
            if source in jobs:
                continue
            # The fuzz targets are clang's alone (libFuzzer): their own
            # compiler checks them.
            clang_only = os.path.relpath(source, ROOT).startswith("fuzz/")
            compiler = shlex.split(entry["command"])[0] if clang_only else cxx
            args = [a for a in arguments(entry["command"], clang_only)
                    if os.path.normpath(a) != os.path.normpath(entry["file"])]
            identity(compiler)
            jobs[source] = (entry["directory"], compiler, args)

    scope = ""
    record = whole_pass_record(cache, cxx)
    if opts.auto or opts.mark:
        if os.path.isfile(record):
            scope = " (every source passed here before: those changed since are compiled)"
        else:
            opts.since = branch_point()
            marked = marked_pass()
            if opts.since is not None:
                print(f"check-includes: no pass of every source on this machine yet: those a change "
                      f"since where the branch left main ({opts.since[:12]}) touches")
            elif marked is not None:
                opts.since = marked
                print(f"check-includes: no pass of every source on this machine yet: those a change "
                      f"since the commit last checked ({marked[:12]}, {os.path.relpath(MARK, ROOT)}) touches")
            else:
                scope = " (no pass of every source here yet, nor a commit the tree names as checked: all of them)"
    whole = not opts.since
    if opts.since:
        changed = changed_files(opts.since)
        if changed is None:
            print(f"check-includes: {opts.since} is no commit of this tree: every source is checked")
            whole = True
        elif any(BUILD_FILES.search(os.path.relpath(c, ROOT)) for c in changed):
            scope = f" (a build file changed since {opts.since}: all of them)"
            whole = True
        else:
            deps = build_dependencies(build)
            total = len(jobs)
            # A source is read by its own compile only: the other sources of
            # its batch, in its object's list, do not count for it.
            headers = changed - set(jobs)

            def touched(source):
                read = [deps[o] for o in objects[source] if o in deps]
                return source in changed or not read or any(not r.isdisjoint(headers) for r in read)

            jobs = {s: j for s, j in jobs.items() if touched(s)}
            scope = f" of {total} (those a change since {opts.since} touches)"

    hashes = Hashes()

    def key_of(source, compiler, args):
        text = "\n".join([identity(compiler) or compiler, portable(" ".join(args)), portable(source), hashes.of(source)])
        return hashlib.sha256(text.encode()).hexdigest()

    def cached(key):
        path = os.path.join(cache, key[:2], key)
        try:
            with open(path, encoding="utf-8") as f:
                deps = json.load(f)
        except (OSError, ValueError):
            return False
        if all(hashes.of(local(d)) == h for d, h in deps):
            os.utime(path)
            return True
        return False

    def store(key, depfile):
        deps = [[portable(d), hashes.of(d)] for d in dependencies(depfile)]
        folder = os.path.join(cache, key[:2])
        os.makedirs(folder, exist_ok=True)
        with tempfile.NamedTemporaryFile("w", dir=folder, delete=False) as f:
            json.dump(deps, f)
        os.replace(f.name, os.path.join(folder, key))

    def check(source):
        directory, compiler, args = jobs[source]
        key = key_of(source, compiler, args)
        if cached(key):
            return source, None, True
        with tempfile.TemporaryDirectory() as tmp:
            depfile = os.path.join(tmp, "d")
            run = subprocess.run([compiler, *args, "-DNDEBUG", "-fsyntax-only", "-MD", "-MF", depfile, source],
                                 cwd=directory, capture_output=True, text=True, env=TOOL_ENV)
            if run.returncode != 0:
                return source, run.stderr, False
            # Warnings without -Werror still count: the tree is kept free of them.
            if run.stderr.strip():
                return source, run.stderr, False
            store(key, depfile)
        return source, None, False

    start = time.monotonic()
    failed = []
    hits = 0
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, opts.j)) as pool:
        for source, errors, hit in pool.map(check, sorted(jobs)):
            hits += hit
            if errors is not None:
                failed.append(source)
                lines = errors.splitlines()
                print(f"check-includes: {os.path.relpath(source, ROOT)} does not compile alone with {cxx}:")
                print("\n".join("    " + line for line in lines[:40]))
                if len(lines) > 40:
                    print(f"    ... {len(lines) - 40} more lines")
    if whole and not failed:
        with open(record, "w", encoding="utf-8") as f:
            f.write(git("rev-parse", "-q", "--verify", "HEAD").stdout)
    # Entries unused for a month go.
    limit = time.time() - CACHE_DAYS * 86400
    for folder, _, files in os.walk(cache):
        for name in files:
            path = os.path.join(folder, name)
            try:
                if os.stat(path).st_mtime < limit:
                    os.remove(path)
            except OSError:
                pass
    print(f"check-includes: {len(jobs)} sources{scope} compiled alone with {cxx} ({hits} unchanged since a pass), "
          f"{len(failed)} failed, {time.monotonic() - start:.0f} s")
    if failed:
        return 1
    if opts.mark and not mark_head():
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
