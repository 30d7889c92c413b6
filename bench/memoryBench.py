"""Peak resident memory of the long commands of `telo` at two run sizes.

For each size N it simulates a track file of N tracks and a hits table of N
bunch crossings on the default telescope, and measures the peak resident
set of `telo simulate` (both), `reconstruct` (of the hits table), of
`reconstruct --crossing-window 1` of a copy of the hits table without gaps
(each crossing's bx the one after its predecessor's, so that every crossing
lies in the window of the next), `analyse`, `align` and `check` (of the
track file), `analyse --hits` (of the tracks reconstructed, with their
hits table), and of `telo campaign` (its thread engine) over a campaign of
--campaign-runs runs of N tracks in all (or of runs of --campaign-run-tracks
tracks each, as many as make N), each command with the processes it waits
for (the readers it forks), from the kernel's account of the finished
process (wait4). It prints a table with the ratio of the larger size's peak
to the smaller's and exits with 1 when a command's ratio exceeds 1.2 or a
peak exceeds 600 MB.

    .venv/bin/python bench/memoryBench.py [--telo build/apps/telo] [--sizes 1000000 10000000]
        [--cache DIR] [--jobs 2] [--campaign-runs 10 | --campaign-run-tracks T]
        [--campaign-threads 4]
        [--only COMMAND...]
"""

import argparse
import os
import subprocess
import sys
import tempfile
import time

MAX_RATIO = 1.2
MAX_MB = 600.0


def measured(command, log):
    """Runs command; its peak resident set (MB, with the children it waited
    for) and its time (s)."""
    start = time.monotonic()
    with open(log, "ab") as out:
        process = subprocess.Popen(command, stdout=out, stderr=subprocess.STDOUT)
        _, status, usage = os.wait4(process.pid, 0)
    process.returncode = os.waitstatus_to_exitcode(status)
    if process.returncode != 0:
        raise SystemExit(f"{' '.join(command)} failed ({process.returncode}); see {log}")
    return usage.ru_maxrss / 1024.0, time.monotonic() - start


def write_gapless_copy(hits, copy):
    """The hits table with each crossing's bx the one after its
    predecessor's (no empty crossing between them, no counter that wraps),
    read and written a million hits at a time."""
    import numpy as np
    import uproot

    rank, last = -1, None
    with uproot.recreate(copy + ".part") as out:
        tree = None
        for chunk in uproot.iterate(f"{hits}:teloHits", step_size=1000000, library="np"):
            bx = chunk["bx"].astype(np.int64)
            starts = np.empty(len(bx), dtype=np.int64)
            starts[0] = last is None or bx[0] != last
            starts[1:] = bx[1:] != bx[:-1]
            ranks = rank + np.cumsum(starts)
            rank, last = int(ranks[-1]), int(bx[-1])
            chunk["bx"] = ranks.astype(np.uint32)
            if tree is None:
                tree = out.mktree("teloHits", {name: a.dtype for name, a in chunk.items()})
            tree.extend(chunk)
    os.replace(copy + ".part", copy)


def campaign_runs(telo, folder, n, runs, jobs, log):
    """The run list of a campaign of n tracks in all: runs track files of
    equal length, or, for runs ("each", T), track files of T tracks (seeds
    1, 2, ...), simulated jobs at a time unless kept (--cache)."""
    per_run = runs[1] if isinstance(runs, tuple) else n // runs
    count = n // per_run
    files = [os.path.join(folder, f"campaign-{n}-{count}x{per_run}-run{k}.root")
             for k in range(count)]
    missing = [k for k, f in enumerate(files) if not os.path.exists(f)]
    processes = []
    with open(log, "ab") as out:
        for k in missing:
            processes.append(subprocess.Popen(
                [telo, "simulate", "--out", files[k], "--tracks", str(per_run), "--seed",
                 str(k + 1)], stdout=out, stderr=subprocess.STDOUT))
            if len(processes) >= jobs:
                if processes.pop(0).wait() != 0:
                    raise SystemExit(f"a campaign run's simulation failed; see {log}")
        if any(p.wait() != 0 for p in processes):
            raise SystemExit(f"a campaign run's simulation failed; see {log}")
    listed = os.path.join(folder, f"campaign-{n}-{count}x{per_run}.txt")
    with open(listed, "w") as f:
        f.write("".join(os.path.basename(file) + "\n" for file in files))
    return listed


def measure_size(telo, folder, n, jobs, log, campaign=(10, 4), only=None):
    """The peaks and times of every command at run size n (of those in
    only, when given); campaign: its runs and threads."""
    tracks = os.path.join(folder, f"tracks-{n}.root")
    hits = os.path.join(folder, f"hits-{n}.root")
    geometry = os.path.join(folder, "telescope.toml")
    gapless = os.path.join(folder, f"gapless-hits-{n}.root")
    found = os.path.join(folder, f"found-{n}.root")
    results = {}
    runs = [
        ("simulate (tracks)", [telo, "simulate", "--out", tracks, "--tracks", str(n),
                               "--write-geometry", geometry], tracks),
        ("simulate --hits", [telo, "simulate", "--hits", hits, "--crossings", str(n)], hits),
        ("reconstruct", [telo, "reconstruct", hits, "--geometry", geometry, "--out", found],
         None),
        ("reconstruct --crossing-window 1 (no gaps)",
         [telo, "reconstruct", gapless, "--geometry", geometry, "--crossing-window", "1",
          "--out", os.path.join(folder, f"found-window-{n}.root")], None),
        ("analyse", [telo, "analyse", tracks, "--out", os.path.join(folder, f"analysis-{n}")],
         None),
        ("analyse --hits", [telo, "analyse", found, "--hits", hits, "--out",
                            os.path.join(folder, f"analysis-hits-{n}")], None),
        ("align", [telo, "align", tracks, "--geometry", geometry, "--out",
                   os.path.join(folder, f"aligned-{n}.toml"), "--plots",
                   os.path.join(folder, f"alignment-{n}")], None),
        ("check", [telo, "check", tracks, "--jobs", str(jobs), "--timeout", "3600"], None),
        ("campaign", None, None),
    ]
    for name, command, made in runs:
        if only and name not in only:
            continue
        if name == "campaign":
            listed = campaign_runs(telo, folder, n, campaign[0], jobs, log)
            command = [telo, "campaign", listed, "--threads", str(campaign[1]), "--out",
                       os.path.join(folder, f"campaign-{n}")]
        if command and gapless in command and not os.path.exists(gapless):
            write_gapless_copy(hits, gapless)
        if made and os.path.exists(made) and os.path.exists(geometry):
            results[name] = None  # kept from an earlier run (--cache)
            continue
        results[name] = measured(command, log)
        print(f"  {n}: {name}: {results[name][0]:.0f} MB, {results[name][1]:.1f} s", flush=True)
    return results


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--telo", default=os.path.join("build", "apps", "telo"))
    parser.add_argument("--sizes", type=int, nargs=2, default=[1000000, 10000000])
    parser.add_argument("--cache", help="folder for the files, kept (default: a temporary one)")
    parser.add_argument("--jobs", type=int, default=2)
    parser.add_argument("--campaign-runs", type=int, default=10,
                        help="runs of the campaign, N tracks in all")
    parser.add_argument("--campaign-run-tracks", type=int,
                        help="tracks of each run of the campaign instead (N / T runs)")
    parser.add_argument("--campaign-threads", type=int, default=4,
                        help="threads of the campaign's engine")
    parser.add_argument("--only", nargs="+", metavar="COMMAND",
                        help="measure these commands alone, by their names in the table "
                             "(\"analyse --hits\" needs \"reconstruct\" beside it)")
    args = parser.parse_args()
    small, large = sorted(args.sizes)
    with tempfile.TemporaryDirectory(prefix="telo-memory-") as temporary:
        folder = args.cache or temporary
        os.makedirs(folder, exist_ok=True)
        log = os.path.join(folder, "commands.log")
        peaks = {n: measure_size(os.path.abspath(args.telo), folder, n, args.jobs, log,
                                 (("each", args.campaign_run_tracks) if args.campaign_run_tracks
                                  else args.campaign_runs, args.campaign_threads), args.only)
                 for n in (small, large)}
    print(f"\n| command | peak MB at {small} | peak MB at {large} | ratio | s at {large} |")
    print("| --- | --- | --- | --- | --- |")
    failed = False
    for name in peaks[small]:
        a, b = peaks[small][name], peaks[large][name]
        if a is None or b is None:
            print(f"| {name} | (cached) | (cached) | | |")
            continue
        ratio = b[0] / a[0]
        bad = ratio > MAX_RATIO or max(a[0], b[0]) > MAX_MB
        failed = failed or bad
        print(f"| {name} | {a[0]:.0f} | {b[0]:.0f} | {ratio:.2f}{' (missed)' if bad else ''} | "
              f"{b[1]:.0f} |")
    print(f"\ntargets: ratio <= {MAX_RATIO}, peak <= {MAX_MB:.0f} MB")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
