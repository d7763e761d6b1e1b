#!/usr/bin/env python3
"""Compares carving runs on a medium whose files are known, run by run and
the last run with the first (an older build's, or PhotoRec's).

  carving_compare_builds.py [-v] MEDIUM RUN [RUN...]
      MEDIUM holds manifest.tsv and originals/ (bench/carving_system_mix.sh,
      bench/carving_formats_mix.sh, bench/carving_card.sh make them); a RUN
      is a folder of a run: files/ (what it saved; a bare folder of saved
      files is taken too) and run.log (what it printed). Each file of the
      manifest is looked for by its first block (bench/carving_card_compare.py)
      and counted per kind as exact, over, short, wrong or missed; "named"
      counts the files found whose saved file the run's lines name as
      incomplete, not saved or left out, and "bad" the files over, short or
      wrong that no line names. Then, of the first RUN and the last, by
      name, every file that was exact with the first and is not with the
      last ("exact lost"), and every file the first named (a line, found
      or left out) that the last names on no line and does not save exact
      ("named lost": a wrong file that lost its line is as much a
      regression as an exact file lost), with what it is now; with -v
      also those exact now and not before. Last, the bytes read from the
      medium (medium_bytes where the run counted them, else rchar),
      processor seconds (user and system) and peak memory of both runs side
      by side (their stats.txt), the last flagged where it
        reads more:   bytes read over 1.01 x the first's and 1 MB more (a scan
                      reads the same bytes run after run: more is a pass
                      more over the medium),
        more CPU:     user seconds over 1.15 x the first's and 0.3 s more
                      (they vary a little with the machine's load; system
                      seconds, which vary with the page cache, are not
                      flagged),
        more memory:  peak over 1.10 x the first's and 4 MB more.
      One line, beginning "summary", counts and flags it all.
  carving_compare_builds.py run RUN COMMAND...
      Runs COMMAND, its output into RUN/run.log, and writes RUN/stats.txt:
      wall, user and system seconds, peak memory, bytes read (rchar: every
      read call's bytes; read_bytes: those the disk gave, not the page
      cache; medium_bytes: those asked of the medium, the first argument
      that names a file, counted by bench/carving_read_trace.c preloaded,
      without what the run reads back from its own files on the
      destination), bytes written (wchar; write_bytes: those that reached
      the disk) and the machine's load before the run.
"""
import collections
import os
import re
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from carving_card_compare import saved_by_block, verdict  # noqa: E402

KINDS = ("exact", "over", "short", "wrong", "missed")
NAMED = re.compile(r"kvrecover: (incomplete|not saved|left out): (.*?): (.*)")


def named_blocks(run):
    """First block of every saved file a run's lines name, with the line."""
    named = {}
    log = os.path.join(run, "run.log")
    if not os.path.isfile(log):
        return named
    for line in open(log, errors="replace"):
        match = NAMED.match(line.rstrip("\n"))
        if not match:
            continue
        base = os.path.basename(match.group(2))
        number = re.match(r"f?0*(\d+)", base)
        if number:
            named.setdefault(int(number.group(1)), f"{match.group(1)}: {match.group(3)}")
    return named


def judge(medium, run):
    """Per file of the manifest: (kind, verdict, named line or None)."""
    saved = os.path.join(run, "files")
    found = saved_by_block(saved if os.path.isdir(saved) else run)
    named = named_blocks(run)
    results = {}
    for line in open(os.path.join(medium, "manifest.tsv")):
        name, kind, first, _size, _pieces, _ = line.rstrip("\n").split("\t")
        original = open(os.path.join(medium, "originals", name), "rb").read()
        block = int(first) // 512
        result = verdict(original, found.get(block, []))
        # A file left out or not saved is named though nothing of it is
        # saved (missed).
        results[name] = (kind, result, named.get(block))
    return results


def table(run, results):
    counts = collections.defaultdict(collections.Counter)
    for kind, result, line in results.values():
        for key in (kind, "all"):
            counts[key][result] += 1
            counts[key]["named"] += line is not None and result != "missed"
            counts[key]["bad"] += line is None and result in ("over", "short", "wrong")
    columns = KINDS + ("named", "bad")
    print(f"{run}:")
    print("  kind          " + " ".join(f"{k:>7}" for k in columns))
    for kind in sorted(counts, key=lambda k: (k == "all", k)):
        print(f"  {kind:<13} " + " ".join(f"{counts[kind][k]:>7}" for k in columns))


def stats(run):
    """A run's stats.txt as a dict, empty when the run has none."""
    path = os.path.join(run, "stats.txt")
    if not os.path.isfile(path):
        return {}
    return dict(line.rstrip("\n").split("\t", 1) for line in open(path) if "\t" in line)


# (label, value from stats, unit, print format, flag, ratio, least difference)
MEASURES = (
    ("read", lambda s: int(s.get("medium_bytes", s["rchar"])) / 1e6, "MB", "{:.0f}", "READS MORE",
     1.01, 1.0),
    ("user", lambda s: float(s["user_seconds"]), "s", "{:.2f}", "MORE CPU", 1.15, 0.3),
    # Kernel time follows the bytes read and written and whether the page
    # cache held the medium (the first run of two pays for it): shown, not
    # flagged.
    ("system", lambda s: float(s["system_seconds"]), "s", "{:.2f}", None, 0, 0),
    ("peak", lambda s: int(s["max_rss_kib"]) / 1024, "MB", "{:.0f}", "MORE MEMORY", 1.10, 4.0),
    # The saved files, and what the scan keeps on the destination for a
    # while (its spool): shown, not flagged.
    ("written", lambda s: int(s["wchar"]) / 1e6, "MB", "{:.0f}", None, 0, 0),
)


def known(value, run_stats):
    """A measure of a run, None where its stats.txt lacks it."""
    try:
        return value(run_stats)
    except (KeyError, ValueError):
        return None


def resources(first, last):
    """Side by side figures of two runs and the flags the last earns."""
    a, b = stats(first), stats(last)
    parts, flags = [], []
    for label, value, unit, form, flag, ratio, least in MEASURES:
        x, y = known(value, a), known(value, b)
        parts.append(f"{label} {'?' if x is None else form.format(x)} /"
                     f" {'?' if y is None else form.format(y)} {unit}")
        if x is None or y is None:
            continue
        if flag and y > x * ratio and y - x > least:
            flags.append(flag)
    for run, s in ((first, a), (last, b)):
        if s:
            print(f"  {run}: {s.get('wall_seconds', '?')} s wall, status {s.get('status', '?')},"
                  f" load before {s.get('load_before', '?')}")
    return ", ".join(parts), flags


def compare(medium, runs, verbose):
    judged = [judge(medium, run) for run in runs]
    for run, results in zip(runs, judged):
        table(run, results)
    if len(runs) < 2:
        return 0
    before, now = judged[0], judged[-1]
    lost = [n for n in sorted(before) if before[n][1] == "exact" and now[n][1] != "exact"]
    gained = [n for n in sorted(before) if before[n][1] != "exact" and now[n][1] == "exact"]
    unnamed = [n for n in sorted(before)
               if before[n][2] is not None and now[n][2] is None and now[n][1] != "exact"]
    print(f"exact with {runs[0]} and not with {runs[-1]}: {len(lost)}"
          f" (exact now and not before: {len(gained)})")
    for name in lost:
        kind, result, line = now[name]
        print(f"  lost {name} ({kind}): {result}" + (f", named ({line})" if line else ", unnamed"))
    print(f"named by {runs[0]} and neither named nor exact with {runs[-1]}: {len(unnamed)}")
    for name in unnamed:
        kind, result, _ = now[name]
        print(f"  unnamed {name} ({kind}): {result}, was {before[name][1]} ({before[name][2]})")
    if verbose:
        for name in gained:
            print(f"  gained {name} ({now[name][0]}): was {before[name][1]}")
    figures, flags = resources(runs[0], runs[-1])
    print(f"summary {medium}: exact lost {len(lost)}, named lost {len(unnamed)},"
          f" exact gained {len(gained)}; {figures} (older / newer)"
          + ("; " + ", ".join(flags) if flags else ""))
    return 0


def read_counter(folder):
    """The preloaded library that sums the bytes asked of the medium
    (bench/carving_read_trace.c), built into the run's folder; None when it
    cannot be built."""
    here = os.path.dirname(os.path.abspath(__file__))
    library = os.path.join(folder, "read_count.so")
    built = subprocess.run(["gcc", "-O2", "-shared", "-fPIC", "-o", library,
                            os.path.join(here, "carving_read_trace.c"), "-ldl"],
                           capture_output=True)
    return library if built.returncode == 0 else None


def run_command(folder, command):
    os.makedirs(folder, exist_ok=True)
    load = open("/proc/loadavg").read().split()[:3]
    # The medium: the first argument that names a file. The process's rchar
    # also counts what it reads back from its own files on the destination.
    medium = next((os.path.abspath(a) for a in command[1:] if os.path.isfile(a)), None)
    count = os.path.join(folder, "medium_bytes")
    env = dict(os.environ)
    library = read_counter(folder) if medium else None
    if library:
        env.update(LD_PRELOAD=library, KV_READ_COUNT=count, KV_READ_TRACE_MEDIUM=medium)
    start = time.monotonic()
    with open(os.path.join(folder, "run.log"), "wb") as log:
        child = subprocess.Popen(command, stdout=log, stderr=subprocess.STDOUT, cwd=folder,
                                 env=env)
        # The counts of a process that has ended are read before it is
        # reaped.
        os.waitid(os.P_PID, child.pid, os.WEXITED | os.WNOWAIT)
        wall = time.monotonic() - start
        io = dict(line.split(": ") for line in open(f"/proc/{child.pid}/io").read().split("\n") if line)
        _, status, usage = os.wait4(child.pid, 0)
    with open(os.path.join(folder, "stats.txt"), "w") as stats:
        stats.write(f"command\t{' '.join(command)}\n")
        stats.write(f"status\t{os.waitstatus_to_exitcode(status)}\n")
        stats.write(f"wall_seconds\t{wall:.2f}\nuser_seconds\t{usage.ru_utime:.2f}\n")
        stats.write(f"system_seconds\t{usage.ru_stime:.2f}\nmax_rss_kib\t{usage.ru_maxrss}\n")
        stats.write(f"rchar\t{io['rchar']}\nread_bytes\t{io['read_bytes']}\n")
        stats.write(f"wchar\t{io['wchar']}\nwrite_bytes\t{io['write_bytes']}\n")
        if os.path.isfile(count):
            stats.write(f"medium_bytes\t{open(count).read().strip()}\n")
        stats.write(f"load_before\t{' '.join(load)}\n")
    return 0


def main():
    args = sys.argv[1:]
    if args[:1] == ["run"] and len(args) >= 3:
        return run_command(args[1], args[2:])
    verbose = args[:1] == ["-v"]
    args = args[1:] if verbose else args
    if len(args) < 2:
        sys.exit(__doc__)
    return compare(args[0], args[1:], verbose)


if __name__ == "__main__":
    sys.exit(main())
