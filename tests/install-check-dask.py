"""The installed telo on its own: copies the install prefix elsewhere, moves
the build tree out of the way, and runs the installed `telo campaign --dask`
on a LocalCluster of two workers on 127.0.0.1 (started and stopped here),
which must give the results of `--threads 1`. Then a copy that lacks its
Python side fails with one line naming the missing file.

    python tests/install-check-dask.py PREFIX BUILD_DIR WORK_DIR

Run by `./telo.sh install-check`; the build tree is back in place when this
ends, whatever happens."""

import json
import os
import shutil
import subprocess
import sys

RUNS = 2
TRACKS = 1000


def fail(message):
    print(f"[telo] install check: {message}", file=sys.stderr)
    sys.exit(1)


def run(*args, timeout=300):
    return subprocess.run(list(args), capture_output=True, text=True, timeout=timeout)


def summary_of(folder):
    with open(os.path.join(folder, "summary.json"), encoding="utf-8") as f:
        summary = json.load(f)
    summary.pop("engine")
    summary["provenance"].pop("commandLine")  # names the engine and the folder
    return summary


def campaigns(telo, work):
    """The installed program's runs, the Dask campaign and the one-thread one."""
    files = []
    for i in range(RUNS):
        path = os.path.join(work, f"run{i}.root")
        r = run(telo, "simulate", "--out", path, "--tracks", str(TRACKS), "--seed", str(7 + i))
        if r.returncode != 0:
            fail(f"the installed telo simulate failed: {r.stderr.strip()}")
        files.append(path)
    from dask.distributed import LocalCluster  # noqa: PLC0415
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                      dashboard_address=None) as cluster:
        r = run(telo, "campaign", *files, "--out", os.path.join(work, "dask"), "--dask",
                cluster.scheduler_address)
    if r.returncode != 0:
        fail(f"the installed telo campaign --dask failed: {r.stderr.strip().splitlines()[-1:]}")
    r = run(telo, "campaign", *files, "--out", os.path.join(work, "one"), "--threads", "1")
    if r.returncode != 0:
        fail(f"the installed telo campaign --threads 1 failed: {r.stderr.strip()}")
    if summary_of(os.path.join(work, "dask")) != summary_of(os.path.join(work, "one")):
        fail("the installed telo campaign gives other results on Dask than on one thread")
    return files


# ROOT keeps the libraries to ship in a set and loads them in its order; the
# installed campaign library finds libTelo only once libTelo is loaded. This
# loads them in the worse order, as ROOT may, after the campaign's set-up.
LOAD_IN_ANY_ORDER = """
import sys, tempfile
sys.path.insert(0, sys.argv[1])
import ROOT
from telo import campaign
results = []
ROOT.RDF.Distributed.DistributeSharedLibs = lambda paths: results.extend(
    ROOT.gSystem.Load(p) for p in reversed(list(paths)))
plan = {"libraries": sys.argv[2:4], "headers": sys.argv[4:]}
with tempfile.TemporaryDirectory() as folder:
    campaign._set_up_locally(ROOT, plan, folder)
sys.exit(0 if results and min(results) >= 0 else 1)
"""


def libraries_load_in_any_order(prefix):
    lib, include = os.path.join(prefix, "lib"), os.path.join(prefix, "include", "Telo")
    r = run(sys.executable, "-c", LOAD_IN_ANY_ORDER, os.path.join(prefix, "share", "telo", "python"),
            os.path.join(lib, "libTelo.so.1"), os.path.join(lib, "libTeloCampaign.so"),
            os.path.join(include, "TeloCampaignKernel.h"))
    if r.returncode != 0:
        why = [line for line in r.stderr.splitlines() if "cannot open" in line or "Error" in line]
        fail(f"the installed libraries do not load with libTelo last: {why[-1:]}")


def main():
    prefix, build, work = (os.path.abspath(a) for a in sys.argv[1:4])
    moved = os.path.join(work, "moved-prefix")
    shutil.copytree(prefix, moved, symlinks=True)
    telo = os.path.join(moved, "bin", "telo")
    away = build + ".away-for-install-check"
    if os.path.exists(away):
        fail(f"{away} is in the way")
    os.rename(build, away)
    try:
        libraries_load_in_any_order(moved)
        files = campaigns(telo, work)
    finally:
        os.rename(away, build)
    # A copy without its Python side says so before it starts anything.
    os.remove(os.path.join(moved, "share", "telo", "python", "run-telo-campaign.py"))
    r = run(telo, "campaign", *files, "--out", os.path.join(work, "never"), "--dask",
            "tcp://127.0.0.1:9")
    lines = r.stderr.strip().splitlines()
    if r.returncode != 2 or len(lines) != 1 or "run-telo-campaign.py is missing" not in lines[0]:
        fail(f"a copy without its Python side did not fail with one line: {r.stderr.strip()}")
    print("[telo] installed telo campaign --dask: ok")


if __name__ == "__main__":
    main()
