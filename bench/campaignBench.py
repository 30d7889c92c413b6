"""Benchmark of telo campaign: tracks per second of the campaign's per-entry
engine on 1, 2, 4 and all cores, each against a bare RDataFrame that reads
the same columns of the same files on as many cores and does no analysis,
against telo analyse of the same files one after the other, and the whole
command on 1, 2, 4 and all cores and on a local Dask cluster (one worker
process per core, 127.0.0.1 only, started and stopped here).

    .venv/bin/python bench/campaignBench.py [--runs R] [--tracks N] [--quick]
        [--cache DIR] [--repeats K] [--build DIR] [--no-dask]

R runs of N simulated tracks each; the full run is the default, 50 x 2*10^5
= 10^7 tracks; --quick takes 4 x 2.5*10^4. --cache DIR keeps the simulated
files there and reuses them in later runs. Every time is the median of K
repeats (default 5), the engine's and the bare reading's taken in turns,
whose ratio is the median of the turns' ratios; telo analyse and the whole
commands run once.
Targets: the whole command on C cores >= 0.8 C times as fast as telo
analyse of the same files one after the other; the engine on all cores
within 1.3x the time of the bare RDataFrame on all cores. The engine's
speed-up over its own one thread is shown beside the bare reading's, which
bounds it on this machine. Exits 1 when a target is missed."""

import argparse
import ctypes
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)

BARE = r"""
#include <ROOT/RDataFrame.hxx>
#include <TROOT.h>
#include <atomic>
// Samples started by the last bare reading: one per piece of work that
// ROOT's implicit multi-threading handed to a thread (one per file without it).
std::atomic<int> teloBareSamples{0};
// Reads the campaign's columns of every entry and sums them: the floor.
double teloBareRead(const std::vector<std::string>& files, unsigned int threads) {
  if (ROOT::IsImplicitMTEnabled()) ROOT::DisableImplicitMT();
  if (threads != 1) ROOT::EnableImplicitMT(threads);
  teloBareSamples = 0;
  ROOT::RDataFrame frame("teloTracks", files);
  auto sum = frame
      .DefinePerSample("run", [](unsigned int, const ROOT::RDF::RSampleInfo& s) {
        ++teloBareSamples;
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
// The library's decision for every entry on the same reading, summed
// instead of histogrammed: what the engine costs before its histograms.
double teloDecideOnly(const TeloCampaignEngine& engine, const std::vector<std::string>& files,
                      unsigned int threads) {
  if (ROOT::IsImplicitMTEnabled()) ROOT::DisableImplicitMT();
  if (threads != 1) ROOT::EnableImplicitMT(threads);
  TeloCampaignKernel::setUp(engine.description());
  ROOT::RDataFrame frame("teloTracks", files);
  auto sum = frame
      .DefinePerSample("run", [](unsigned int, const ROOT::RDF::RSampleInfo& s) {
        return TeloCampaignKernel::runOf(s.AsString()); })
      .Define("outcome", &TeloCampaignKernel::decide,
        {"run", "bx", "fourthSensor", "fourthSensorThresh", "nHits", "sensorHit", "xHit", "yHit"})
      .Define("v", [](const TeloCampaignOutcome& o) { return double(o.code); }, {"outcome"})
      .Sum("v");
  return *sum;
}
// The campaign's engine without progress; the histograms are dropped.
void teloRunEngine(const TeloCampaignEngine& engine, unsigned int threads) {
  engine.run(threads, {});
}
"""


def median_time(f, repeats):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        f()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def paired_times(f, g, repeats):
    """Median times of f and of g, run in turns, and the median of the
    ratios of each turn: a change in the machine's load between turns falls
    on both alike."""
    times_f, times_g, ratios = [], [], []
    for _ in range(repeats):
        times_f.append(median_time(f, 1))
        times_g.append(median_time(g, 1))
        ratios.append(times_f[-1] / times_g[-1])
    return statistics.median(times_f), statistics.median(times_g), statistics.median(ratios)


def run_quietly(command):
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def simulate(telo, folder, runs, tracks, cores):
    """The runs' track files in folder, simulated where they are missing."""
    files = [os.path.join(folder, f"run{i:03d}-{tracks}.root") for i in range(runs)]
    missing = [(i, f) for i, f in enumerate(files) if not os.path.exists(f)]
    jobs = []
    for i, f in missing:
        # telo simulate writes a file whole or not at all.
        jobs.append((subprocess.Popen([telo, "simulate", "--out", f, "--tracks", str(tracks),
                                       "--seed", str(1 + i)], stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL), f))
        while len([j for j in jobs if j[0].poll() is None]) >= max(1, cores // 2):
            time.sleep(0.05)
    for process, f in jobs:
        if process.wait() != 0:
            raise SystemExit(f"telo simulate failed for {f}")
    return files


def clusters_of(root, files):
    """Clusters of every file's tree, as ROOT's reading shares them out."""
    counts = []
    for name in files:
        f = root.TFile.Open(name)
        tree = f.Get("teloTracks")
        clusters = tree.GetClusterIterator(0)
        n = 0
        while clusters() < tree.GetEntries():
            n += 1
        counts.append(n)
        f.Close()
    return counts


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--runs", type=int, default=50)
    p.add_argument("--tracks", type=int, default=200000)
    p.add_argument("--quick", action="store_true", help="4 runs x 2.5*10^4 tracks")
    p.add_argument("--cache", help="folder that keeps the simulated files between runs")
    p.add_argument("--build", default=os.path.join(SOURCE, "build"))
    p.add_argument("--no-dask", action="store_true")
    p.add_argument("--repeats", type=int, default=5)
    a = p.parse_args()
    if a.quick:
        a.runs, a.tracks = 4, 25000
    if a.runs < 1 or a.tracks < 1 or a.repeats < 1:
        p.error("--runs, --tracks and --repeats must be positive")
    telo = os.path.join(a.build, "apps", "telo")
    cores = os.cpu_count() or 1
    tmp = tempfile.mkdtemp(prefix="telo-campaign-bench-")
    try:
        folder = a.cache or tmp
        os.makedirs(folder, exist_ok=True)
        files = simulate(telo, folder, a.runs, a.tracks, cores)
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
        ROOT.gInterpreter.Declare('#include "TeloCampaignEngine.h"\n' + BARE)
        clusters = clusters_of(ROOT, files)
        runs = ROOT.std.vector["TeloCampaignKernel::Run"]()
        counts = ROOT.std.vector["unsigned long long"]()
        for f in files:
            n = ctypes.c_ulonglong(0)
            runs.push_back(ROOT.TeloCampaignEngine.readRun(f, n))
            counts.push_back(n.value)
        engine = ROOT.TeloCampaignEngine(runs, counts, ROOT.TeloEfficiencyCuts())
        names = ROOT.std.vector["std::string"](files)
        # The first event loop of a process sets up ROOT's reading once.
        ROOT.teloBareRead(names, 1)

        threads = sorted({1, 2, 4, cores})
        engine_time, bare_time, over_bare, samples = {}, {}, {}, {}
        for t in threads:
            engine_time[t], bare_time[t], over_bare[t] = paired_times(
                lambda: ROOT.teloRunEngine(engine, t), lambda: ROOT.teloBareRead(names, t),
                a.repeats)
            samples[t] = ROOT.teloBareSamples.load()
        decide = {t: median_time(lambda: ROOT.teloDecideOnly(engine, names, t), a.repeats)
                  for t in (1, cores)}
        analyse = median_time(lambda: [run_quietly([telo, "analyse", f, "--out", f"{tmp}/a{i}"])
                                       for i, f in enumerate(files)], 1)
        command = {}
        for t in threads:
            command[t] = median_time(lambda: run_quietly([telo, "campaign", listed, "--threads",
                                                          str(t), "--out", f"{tmp}/c{t}"]), 1)
        dask = None
        if not a.no_dask:
            from dask.distributed import LocalCluster  # noqa: PLC0415
            with LocalCluster(n_workers=cores, threads_per_worker=1, processes=True,
                              host="127.0.0.1", dashboard_address=None) as cluster:
                def on_dask():
                    run_quietly([telo, "campaign", listed, "--out", f"{tmp}/d", "--dask",
                                 cluster.scheduler_address])
                dask = (median_time(on_dask, 1), median_time(on_dask, 1))

        print(f"{a.runs} runs x {a.tracks} tracks = {total} tracks, {cores} cores; "
              f"{sum(clusters)} clusters ({min(clusters)}-{max(clusters)} per file)\n")
        print("| case | s | tracks/s | speed-up | target | bare RDataFrame s | its speed-up "
              "| engine / bare | pieces of work |")
        print("| --- | --- | --- | --- | --- | --- | --- | --- | --- |")
        ok = True
        for t in threads:
            speed = engine_time[1] / engine_time[t]
            bare_speed = bare_time[1] / bare_time[t]
            target = "<= 1.3 x bare" if t == cores else ""
            print(f"| campaign engine, {t} thread{'s' if t > 1 else ''} | {engine_time[t]:.2f} "
                  f"| {total / engine_time[t]:.3g} | {speed:.2f} | {target} | {bare_time[t]:.2f} "
                  f"| {bare_speed:.2f} | {over_bare[t]:.2f} | {samples[t]} |")
        others = [(f"the library's decision alone (no histograms), {t} thread{'s' if t > 1 else ''}",
                   decide[t]) for t in sorted(decide)]
        others += [("telo analyse, one file after the other", analyse)]
        if dask:
            others += [(f"telo campaign --dask, {cores} local workers, first", dask[0]),
                       (f"telo campaign --dask, {cores} local workers, again", dask[1])]
        for name, seconds in others:
            print(f"| {name} | {seconds:.2f} | {total / seconds:.3g} | | | | | | |")
        # The whole command, as a user runs it, against the analysis of the
        # same files one after the other.
        print("\n| whole command | s | tracks/s | speed-up over telo analyse | target "
              "| speed-up over one thread |")
        print("| --- | --- | --- | --- | --- | --- |")
        for t in threads:
            over_analyse = analyse / command[t]
            ok = ok and over_analyse >= 0.8 * t
            print(f"| telo campaign --threads {t} (checks, engine, outputs) | {command[t]:.2f} "
                  f"| {total / command[t]:.3g} | {over_analyse:.2f} | >= {0.8 * t:.1f} "
                  f"| {command[1] / command[t]:.2f} |")
        floor = over_bare[cores]
        print(f"\nengine / bare RDataFrame on {cores} threads: {floor:.2f} (target <= 1.3)")
        print(f"engine on {cores} threads against telo analyse one file after the other: "
              f"{analyse / engine_time[cores]:.1f} x faster")
        print(f"the decision alone / bare RDataFrame on {cores} threads: "
              f"{decide[cores] / bare_time[cores]:.2f}, on one: {decide[1] / bare_time[1]:.2f}")
        ok = ok and floor <= 1.3
        return 0 if ok else 1
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
