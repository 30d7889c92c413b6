"""A Telo campaign on a Dask cluster through ROOT's distributed RDataFrame.

The telo program (`telo campaign --dask ADDRESS`) writes a plan: the runs'
track files and the description of their sensors and cuts for the library's
per-entry kernel, the libraries and header that the workers need, and the
histograms to fill. This module fills exactly those histograms on the
cluster, with one distributed RDataFrame over every run's file, and writes
them into one ROOT file; counts stay counts. It can be used on its own:

    import telo
    from dask.distributed import Client
    histograms = telo.run_campaign(telo.load_plan("plan.json"), Client("tcp://host:8786"))

Run as `python -m telo.campaign --plan PLAN --address ADDRESS --out FILE
[--progress-fd FD]`; on a failure the last line on FD (or standard error)
starts with "error ".
"""

import argparse
import contextlib
import io
import json
import os
import shutil
import sys
import tempfile
import threading
import time
import uuid

TREE = "teloTracks"

# The columns of every entry, as the library's kernel gives them; the same
# definitions as those of the program's own engine.
DEFINES = [
    ("teloOutcome", "TeloCampaignKernel::decide(teloRun, bx, fourthSensor, fourthSensorThresh, "
                    "nHits, sensorHit, xHit, yHit)"),
    ("teloCode", "teloOutcome.code"),
    ("teloThresholdHigh", "double(teloOutcome.threshold >> 16)"),
    ("teloThresholdLow", "double(teloOutcome.threshold & 0xffffu)"),
    ("teloColumn", "teloOutcome.column"),
    ("teloRow", "teloOutcome.row"),
    ("teloX", "teloOutcome.x"),
    ("teloY", "teloOutcome.y"),
    ("teloHasHit", "teloOutcome.hasHit"),
    ("teloResidualX", "teloOutcome.residualX"),
    ("teloResidualY", "teloOutcome.residualY"),
]
SELECTIONS = {"counted": "teloCode >= 0", "confirmed": "teloCode <= 1", "missed": "teloCode >= 2",
              "withHit": "teloHasHit == 1"}


class CampaignError(RuntimeError):
    """A campaign that could not run; the message names the run."""


def load_plan(path):
    """The plan written by `telo campaign`, checked for what this module uses."""
    with open(path, encoding="utf-8") as f:
        plan = json.load(f)
    for key in ("description", "runs", "libraries", "headers", "histograms"):
        if key not in plan:
            raise CampaignError(f"{path}: the plan has no \"{key}\"")
    if not plan["runs"]:
        raise CampaignError(f"{path}: the plan has no run")
    return plan


def _root():
    import ROOT  # noqa: PLC0415 (ROOT is slow to import; only when a campaign runs)
    ROOT.gROOT.SetBatch(True)
    return ROOT


def _set_up_locally(ROOT, plan, folder):
    """Ships the libraries and the kernel's header with ROOT's own facilities
    (they also load them here).

    Each computation uploads the libraries again into every worker's folder,
    and Dask writes an upload over the file of the same name in place: a
    library that a worker loaded in an earlier computation would change under
    it and the worker would crash. So every campaign ships copies under names
    of its own; the libraries find each other by their sonames."""
    token = uuid.uuid4().hex
    copies = []
    for library in plan["libraries"]:
        base = os.path.basename(library)
        stem = base.split(".so")[0]
        copy = os.path.join(folder, f"{stem}.{token}.so")
        shutil.copyfile(library, copy)
        copies.append(copy)
    ROOT.RDF.Distributed.DistributeSharedLibs(copies)
    ROOT.RDF.Distributed.DistributeHeaders(plan["headers"])


def _run_column(description):
    """The expression of the run index: the kernel sets itself up from the
    description, which travels as hexadecimal digits only, so that nothing of
    the plan (file names included) can become code."""
    digits = description.encode("utf-8").hex()
    assert all(c in "0123456789abcdef" for c in digits)
    return f'TeloCampaignKernel::runIn("{digits}", rdfsampleinfo_.AsString())'


def _book(ROOT, frame, plan):
    histograms = plan["histograms"]
    node = frame.DefinePerSample("teloRun", _run_column(plan["description"]))
    for name, expression in DEFINES:
        node = node.Define(name, expression)
    counted = node.Filter(SELECTIONS["counted"])
    nodes = {"all": node, "counted": counted,
             "confirmed": counted.Filter(SELECTIONS["confirmed"]),
             "missed": counted.Filter(SELECTIONS["missed"]),
             "withHit": counted.Filter(SELECTIONS["withHit"])}
    booked = []
    for h in histograms:
        source = nodes[h["selection"]]
        if h["sparse"]:
            model = ROOT.RDF.THnSparseDModel(
                h["name"], h["title"], len(h["bins"]), ROOT.std.vector["int"](h["bins"]),
                ROOT.std.vector["double"](h["low"]), ROOT.std.vector["double"](h["high"]))
            booked.append(source.HistoNSparseD(model, ROOT.std.vector["std::string"](h["columns"])))
        else:
            model = (h["name"], h["title"], h["bins"][0], h["low"][0], h["high"][0],
                     h["bins"][1], h["low"][1], h["high"][1])
            booked.append(source.Histo2D(model, h["columns"][0], h["columns"][1]))
    return booked


def run_campaign(plan, client, progress=None):
    """Fills the plan's histograms on the Dask client's cluster and returns
    them, summed over runs, by name. progress(runs_done, tracks_done) is
    called about twice a second with the share of the finished tasks.
    Raises CampaignError naming the runs that failed."""
    ROOT = _root()
    with tempfile.TemporaryDirectory(prefix="telo-campaign-") as folder:
        _set_up_locally(ROOT, plan, folder)
        return _run_all(ROOT, plan, client, progress)


def _finished_mappers(dask_scheduler):
    """(finished, all) mapper tasks that the scheduler knows, on the scheduler."""
    states = [t.state for k, t in dask_scheduler.tasks.items() if str(k).startswith("dask_mapper")]
    return sum(s in ("memory", "forgotten", "released") for s in states), len(states)


# How long the cluster may be without a single worker before the campaign
# gives up instead of waiting for one for ever.
NO_WORKER_SECONDS = float(os.environ.get("TELO_NO_WORKER_SECONDS", "60"))


def _watch(client, plan, progress, stop, abandon):
    """Until stop is set: reports progress from the scheduler's share of
    finished tasks, and calls abandon(message) when the cluster has had no
    worker for NO_WORKER_SECONDS (the tasks would wait for ever)."""
    runs = len(plan["runs"])
    tracks = sum(int(r["tracks"]) for r in plan["runs"])
    alone_since = None
    while not stop.wait(0.5):
        try:
            workers = len(client.scheduler_info().get("workers", {}))
            finished, total = client.run_on_scheduler(_finished_mappers)
        except Exception:  # noqa: BLE001 (progress is best effort)
            continue
        if workers == 0:
            alone_since = alone_since or time.monotonic()
            if time.monotonic() - alone_since > NO_WORKER_SECONDS:
                files = ", ".join(r["file"] for r in plan["runs"])
                abandon(f"runs {files} failed on the cluster: no worker for "
                        f"{NO_WORKER_SECONDS:.0f} s (the workers died)")
                return
        else:
            alone_since = None
        if total and progress:
            progress(runs * finished // total, tracks * finished // total)


def _abandon(message):
    """Ends this process with the failure on the report channel: the
    computation that waits for workers cannot be interrupted otherwise."""
    print("error " + message, file=_REPORT[0], flush=True)
    os._exit(1)


_REPORT = [sys.stderr]


def _run_all(ROOT, plan, client, progress):
    """One distributed RDataFrame over every run's file, so that the cluster
    receives the libraries and compiles the graph once (each computation
    ships the libraries anew)."""
    runs = plan["runs"]
    files = [r["file"] for r in runs]
    cores = max(1, sum(client.ncores().values()))
    per_run = int(plan.get("partitions_per_run") or 0) or max(1, -(-2 * cores // len(runs)))
    per_run = max(1, min(per_run, min(int(r["tracks"]) for r in runs)))
    stop = threading.Event()
    watcher = threading.Thread(target=_watch, args=(client, plan, progress, stop, _abandon),
                               daemon=True)
    watcher.start()
    try:
        frame = ROOT.RDataFrame(TREE, files, executor=client, npartitions=per_run * len(runs))
        booked = _book(ROOT, frame, plan)
        # Dask's own bar would write on standard output.
        with contextlib.redirect_stdout(io.StringIO()):
            values = [b.GetValue() for b in booked]
    except Exception as e:  # noqa: BLE001 (any failure of the cluster or of ROOT)
        raise CampaignError(_failure(e, files)) from e
    finally:
        stop.set()
        watcher.join()
    summed = {}
    for h, value in zip(plan["histograms"], values):
        summed[h["name"]] = value.Clone(h["name"])
        if hasattr(summed[h["name"]], "SetDirectory"):
            summed[h["name"]].SetDirectory(ROOT.nullptr)
    if progress:
        progress(len(runs), sum(int(r["tracks"]) for r in runs))
    return summed


def _failure(error, files):
    """The message of a failed campaign, naming the runs it concerns: those
    named in the error itself (the kernel names a run's file), or else every
    run of the campaign."""
    message = " ".join(str(error).split())
    named = [f for f in files if f in message]
    if not named:
        named = files
    return f"runs {', '.join(named)} failed on the cluster: {message}"


def write_histograms(histograms, path):
    """Writes the histograms into the ROOT file path, whole or not at all."""
    ROOT = _root()
    partial = path + ".partial"
    f = ROOT.TFile.Open(partial, "RECREATE")
    if not f or f.IsZombie():
        raise CampaignError(f"cannot write {path}")
    for name, h in histograms.items():
        f.WriteTObject(h, name)
    f.Close()
    os.replace(partial, path)


def main(argv=None):
    parser = argparse.ArgumentParser(prog="python -m telo.campaign", description=__doc__.split("\n")[0])
    parser.add_argument("--plan", required=True)
    parser.add_argument("--address", required=True, help="the Dask scheduler, e.g. tcp://host:8786")
    parser.add_argument("--out", required=True, help="ROOT file for the summed histograms")
    parser.add_argument("--progress-fd", type=int, default=-1)
    args = parser.parse_args(argv)
    report = os.fdopen(args.progress_fd, "w", buffering=1) if args.progress_fd >= 0 else sys.stderr
    _REPORT[0] = report
    try:
        plan = load_plan(args.plan)
        from dask.distributed import Client  # noqa: PLC0415
        start = time.monotonic()
        with Client(args.address, timeout="30s") as client:
            histograms = run_campaign(
                plan, client, lambda runs, tracks: print(f"progress {runs} {tracks}", file=report))
        write_histograms(histograms, args.out)
        print(f"done {time.monotonic() - start:.3f}", file=report)
        return 0
    except Exception as e:  # noqa: BLE001 (reported to the program as one line)
        print("error " + " ".join(str(e).split()), file=report)
        return 1


if __name__ == "__main__":
    sys.exit(main())
