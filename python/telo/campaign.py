"""A Telo campaign on a Dask cluster through ROOT's distributed RDataFrame.

The telo program (`telo campaign --dask ADDRESS`) writes a plan: the runs'
track files and the description of their sensors and cuts for the library's
per-entry kernel, the libraries and header that the workers need, and the
histograms to fill. This module fills exactly those histograms on the
cluster, one distributed RDataFrame per run, and writes them into one ROOT
file, summed over runs as counts. It can be used on its own:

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
import sys
import time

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
    ("teloResidualX", "teloOutcome.residualX"),
    ("teloResidualY", "teloOutcome.residualY"),
]
SELECTIONS = {"counted": "teloCode >= 0", "confirmed": "teloCode <= 1", "missed": "teloCode >= 2"}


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


def _set_up_locally(ROOT, plan):
    """Ships the libraries and the kernel's header with ROOT's own facilities
    (they also load them here) and sets the kernel up on this side."""
    ROOT.RDF.Distributed.DistributeSharedLibs(plan["libraries"])
    ROOT.RDF.Distributed.DistributeHeaders(plan["headers"])
    description = plan["description"]

    def set_up_kernel():
        import ROOT as worker_root  # noqa: PLC0415
        worker_root.TeloCampaignKernel.setUp(description)

    ROOT.RDF.Distributed.initialize(set_up_kernel)


def _book(ROOT, frame, histograms):
    node = frame.DefinePerSample("teloRun", "TeloCampaignKernel::runOf(rdfsampleinfo_.AsString())")
    for name, expression in DEFINES:
        node = node.Define(name, expression)
    counted = node.Filter(SELECTIONS["counted"])
    nodes = {"all": node, "counted": counted,
             "confirmed": counted.Filter(SELECTIONS["confirmed"]),
             "missed": counted.Filter(SELECTIONS["missed"])}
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
    """Fills the plan's histograms on the Dask client's cluster, one run
    after the other (each run shared out over the cluster), and returns them
    summed over runs, by name. progress(runs_done, tracks_done) is called
    after each run. Raises CampaignError naming the run that failed."""
    ROOT = _root()
    _set_up_locally(ROOT, plan)
    ROOT.TeloCampaignKernel.setUp(plan["description"])
    partitions = int(plan.get("partitions") or 0)
    if partitions <= 0:
        partitions = max(1, sum(client.ncores().values()))
    summed = {}
    tracks_done = 0
    for done, run in enumerate(plan["runs"], start=1):
        try:
            frame = ROOT.RDataFrame(TREE, [run["file"]], executor=client,
                                    npartitions=max(1, min(partitions, int(run["tracks"]))))
            booked = _book(ROOT, frame, plan["histograms"])
            # Dask's own bar would write on standard output.
            with contextlib.redirect_stdout(io.StringIO()):
                values = [b.GetValue() for b in booked]
        except Exception as e:  # noqa: BLE001 (any failure of the cluster or of ROOT)
            message = " ".join(str(e).split())
            raise CampaignError(f"run {run['file']} failed on the cluster: {message}") from e
        for h, value in zip(plan["histograms"], values):
            if h["name"] in summed:
                summed[h["name"]].Add(value)
            else:
                summed[h["name"]] = value.Clone(h["name"])
                if hasattr(summed[h["name"]], "SetDirectory"):
                    summed[h["name"]].SetDirectory(ROOT.nullptr)
        tracks_done += int(run["tracks"])
        if progress:
            progress(done, tracks_done)
    return summed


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
