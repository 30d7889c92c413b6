"""Benchmark of telo campaign: tracks per second of the campaign's per-entry
engine on 1, 2, 4 and all cores, against telo analyse of the same files one
after the other and against a bare RDataFrame that reads the same columns
and does no analysis; and the whole command on all cores and on a local
Dask cluster (one worker process per core, 127.0.0.1 only).

    .venv/bin/python bench/campaignBench.py [--runs R] [--tracks N] [--build DIR] [--no-dask]

R runs of N simulated tracks each (default 10 x 10^6 = 10^7 tracks); CI
uses a few 10^4. Targets: speed-up on C cores >= 0.8 C; the engine on all
cores within 1.3x the time of the bare RDataFrame. Exits 1 when a target is
missed."""

import argparse
import ctypes
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)

BARE = r"""
#include <ROOT/RDataFrame.hxx>
#include <TROOT.h>
// Reads the campaign's columns of every entry and sums them: the floor.
double teloBareRead(const std::vector<std::string>& files, unsigned int threads) {
  if (ROOT::IsImplicitMTEnabled()) ROOT::DisableImplicitMT();
  if (threads != 1) ROOT::EnableImplicitMT(threads);
  ROOT::RDataFrame frame("teloTracks", files);
  auto sum = frame
      .DefinePerSample("run", [](unsigned int, const ROOT::RDF::RSampleInfo& s) {
        return static_cast<int>(s.AsString().size()); })
      .Define("v", [](int run, int bx, int fourth, int thresh, int n, const ROOT::RVec<int>& s,
                      const ROOT::RVec<int>& x, const ROOT::RVec<int>& y) {
        double v = run + bx + fourth + thresh + n;
        for (std::size_t i = 0; i < s.size(); ++i) v += s[i] + x[i] + y[i];
        return v; },
        {"run", "bx", "fourthSensor", "fourthSensorThresh", "nHits", "sensorHit", "xHit", "yHit"})
      .Sum("v");
  return *sum;
}
"""


def timed(f, repeats=1):
    best = None
    for _ in range(repeats):
        start = time.perf_counter()
        f()
        elapsed = time.perf_counter() - start
        best = elapsed if best is None else min(best, elapsed)
    return best


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--runs", type=int, default=10)
    p.add_argument("--tracks", type=int, default=1000000)
    p.add_argument("--build", default=os.path.join(SOURCE, "build"))
    p.add_argument("--no-dask", action="store_true")
    p.add_argument("--repeats", type=int, default=2)
    a = p.parse_args()
    telo = os.path.join(a.build, "apps", "telo")
    cores = os.cpu_count() or 1
    tmp = tempfile.mkdtemp(prefix="telo-campaign-bench-")
    try:
        files = []
        for i in range(a.runs):
            f = os.path.join(tmp, f"run{i:03d}.root")
            subprocess.run([telo, "simulate", "--out", f, "--tracks", str(a.tracks), "--seed",
                            str(1 + i)], check=True, capture_output=True)
            files.append(f)
        total = a.runs * a.tracks
        listed = os.path.join(tmp, "runs.txt")
        with open(listed, "w") as f:
            f.write("\n".join(files) + "\n")

        import ROOT  # noqa: PLC0415
        ROOT.gROOT.SetBatch(True)
        ROOT.gSystem.Load(os.path.join(a.build, "src", "libTelo.so"))
        ROOT.gSystem.Load(os.path.join(a.build, "campaign", "libTeloCampaign.so"))
        for d in (os.path.join(SOURCE, "inc"), os.path.join(SOURCE, "campaign")):
            ROOT.gInterpreter.AddIncludePath(d)
        ROOT.gInterpreter.Declare('#include "TeloCampaignEngine.h"\n' + BARE + """
// The campaign's engine without progress; the histograms are dropped.
void teloRunEngine(const TeloCampaignEngine& engine, unsigned int threads) {
  engine.run(threads, {});
}
""")
        runs = ROOT.std.vector["TeloCampaignKernel::Run"]()
        counts = ROOT.std.vector["unsigned long long"]()
        for f in files:
            n = ctypes.c_ulonglong(0)
            runs.push_back(ROOT.TeloCampaignEngine.readRun(f, n))
            counts.push_back(n.value)
        engine = ROOT.TeloCampaignEngine(runs, counts, ROOT.TeloEfficiencyCuts())
        names = ROOT.std.vector["std::string"](files)

        analyse = timed(lambda: [subprocess.run([telo, "analyse", f, "--out", f + "-a"], check=True,
                                                capture_output=True) for f in files], 1)
        rows = [("telo analyse, one file after the other", analyse, None)]
        threads = sorted({1, 2, 4, cores})
        engine_time = {}
        for t in threads:
            engine_time[t] = timed(lambda: ROOT.teloRunEngine(engine, t), a.repeats)
            rows.append((f"campaign engine, {t} thread{'s' if t > 1 else ''}", engine_time[t], t))
        bare = timed(lambda: ROOT.teloBareRead(names, cores), a.repeats)
        rows.append((f"bare RDataFrame, same columns, {cores} threads", bare, None))
        command = timed(lambda: subprocess.run([telo, "campaign", listed, "--out",
                                                os.path.join(tmp, "c")], check=True,
                                               capture_output=True), 1)
        rows.append((f"telo campaign (check, engine, outputs), {cores} threads", command, None))
        if not a.no_dask:
            from dask.distributed import LocalCluster  # noqa: PLC0415
            with LocalCluster(n_workers=cores, threads_per_worker=1, processes=True,
                              host="127.0.0.1", dashboard_address=None) as cluster:
                run = lambda: subprocess.run([telo, "campaign", listed, "--out",  # noqa: E731
                                              os.path.join(tmp, "d"), "--dask",
                                              cluster.scheduler_address], check=True,
                                             capture_output=True)
                first = timed(run, 1)
                again = timed(run, 1)
            rows.append((f"telo campaign --dask, {cores} local workers, first", first, None))
            rows.append((f"telo campaign --dask, {cores} local workers, again", again, None))

        print(f"{a.runs} runs x {a.tracks} tracks = {total} tracks, {cores} cores\n")
        print(f"| case | s | tracks/s | speed-up | target |\n| --- | --- | --- | --- | --- |")
        ok = True
        for name, seconds, t in rows:
            rate = total / seconds
            speed = target = ""
            if t is not None:
                s = engine_time[1] / seconds
                speed = f"{s:.2f}"
                if t > 1:
                    target = f">= {0.8 * t:.1f}"
                    ok = ok and s >= 0.8 * t
            print(f"| {name} | {seconds:.2f} | {rate:.3g} | {speed} | {target} |")
        floor = engine_time[cores] / bare
        print(f"\nengine on {cores} threads / bare RDataFrame: {floor:.2f} (target <= 1.3)")
        print(f"engine on {cores} threads / telo analyse one after the other: "
              f"{engine_time[cores] / analyse:.3f}")
        ok = ok and floor <= 1.3
        return 0 if ok else 1
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
