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
[--progress-fd FD] [--parent-pid PID]`; on a failure the last line on FD (or
standard error) starts with "error ". With --parent-pid (the program that
started it), it ends quietly when that program stops it (SIGTERM, SIGINT:
exit code 128 + the signal) or is killed (then it removes the plan, the
output and their folder, the program's temporary one, itself).
"""

import argparse
import contextlib
import io
import json
import os
import re
import shutil
import signal
import sys
import tempfile
import threading
import time
import uuid

TREE = "teloTracks"
# A campaign of telescope track files: their tree, and the outcome of each
# sensor under test (its index in the runs' descriptions), from which the
# same columns as above are defined with the sensor's suffix.
TELESCOPE_LAYOUT = "teloTelescopeTracks"
TELESCOPE_OUTCOME = ("TeloCampaignKernel::decideTelescope(teloRun, {index}, bx, threshold, nHits, "
                     "hitSensor, hitColumn, hitRow, hitX, hitY, hitSize, hitColumns, hitRows)")

# The columns of every entry, as the library's kernel gives them; the same
# definitions as those of the program's own engine.
DEFINES = [
    ("teloOutcome", "TeloCampaignKernel::decide(teloRun, bx, fourthSensor, fourthSensorThresh, "
                    "nHits, sensorHit, xHit, yHit, clusterX, clusterY)"),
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
    of its own; the libraries find each other by their sonames, which holds
    only once libTelo is loaded when the campaign's library loads. ROOT
    loads the libraries in no fixed order (it keeps them in a set), but it
    declares the headers before it loads them, here and on every worker: a
    header of this campaign's own loads the copies in the plan's order."""
    token = uuid.uuid4().hex
    copies = []
    for library in plan["libraries"]:
        base = os.path.basename(library)
        stem = base.split(".so")[0]
        copy = os.path.join(folder, f"{stem}.{token}.so")
        shutil.copyfile(library, copy)
        copies.append(copy)
    loader = os.path.join(folder, f"teloLoadLibraries.{token}.h")
    with open(loader, "w", encoding="utf-8") as f:
        f.write(_loader_header(token, [os.path.basename(c) for c in copies]))
    # The headers are declared in no fixed order either, and one may include
    # another (the kernel's includes the library's TeloSkipReasons.h): on a
    # worker they share one folder, here they may not, so each one's folder is
    # on the include path before the first is declared.
    for header_dir in dict.fromkeys(os.path.dirname(os.path.abspath(h)) for h in plan["headers"]):
        ROOT.gInterpreter.AddIncludePath(header_dir)
    ROOT.RDF.Distributed.DistributeHeaders([loader, *plan["headers"]])
    ROOT.RDF.Distributed.DistributeSharedLibs(copies)


def _loader_header(token, names):
    """A header that, when declared, loads the libraries names from its own
    folder in this order (a worker's folder is known only there)."""
    for name in names:
        if not re.fullmatch(r"[A-Za-z0-9_.+-]+", name):
            raise CampaignError(f"cannot ship a library named {name!r}")
    loads = "\n".join(f'    if (gSystem->Load((folder + "{n}").c_str()) < 0) return -1;' for n in names)
    if not re.fullmatch(r"[0-9a-f]+", token):
        raise CampaignError(f"cannot name a loader after {token!r}")
    # Guarded: a worker includes the shipped headers for every task it runs.
    return f"""// Loads this campaign's copies of the libraries, each after those it needs.
#ifndef TELO_LOAD_LIBRARIES_{token}
#define TELO_LOAD_LIBRARIES_{token}
#include <TSystem.h>
#include <string>
namespace {{
const int teloLibrariesLoaded{token} = [] {{
    std::string folder(__FILE__);
    folder.erase(folder.rfind('/') + 1);
{loads}
    return 0;
}}();
}}
#endif
"""


def _run_column(description):
    """The expression of the run index: the kernel sets itself up from the
    description, which travels as hexadecimal digits only, so that nothing of
    the plan (file names included) can become code."""
    digits = description.encode("utf-8").hex()
    assert all(c in "0123456789abcdef" for c in digits)
    return f'TeloCampaignKernel::runIn("{digits}", rdfsampleinfo_.AsString())'


def _tree(plan):
    return TELESCOPE_LAYOUT if plan.get("layout") == TELESCOPE_LAYOUT else TREE


def _suffixes(plan):
    """The suffixes of the sensors under test of a campaign of telescope
    track files, checked: each becomes part of a column's name."""
    suffixes = plan.get("suffixes") or [""]
    for suffix in suffixes:
        if not re.fullmatch(r"(Sensor[0-9]+)?", suffix):
            raise CampaignError(f"the plan names a sensor under test by {suffix!r}")
    return suffixes


def _selected(node, suffix):
    """The selections of the histograms on the columns of one suffix."""
    def on(selection):
        return re.sub(r"\b(teloCode|teloHasHit)\b", lambda m: m.group(1) + suffix,
                      SELECTIONS[selection])
    counted = node.Filter(on("counted"))
    return {"all": node, "counted": counted, "confirmed": counted.Filter(on("confirmed")),
            "missed": counted.Filter(on("missed")), "withHit": counted.Filter(on("withHit"))}


def _decided(ROOT, frame, plan):
    """The selections of every sensor under test (by index) and the column
    names of each."""
    if plan.get("layout") == TELESCOPE_LAYOUT:
        suffixes = _suffixes(plan)
        node = frame.DefinePerSample("teloRun", _run_column(plan["description"]))
        for index, suffix in enumerate(suffixes):
            outcome = "teloOutcome" + suffix
            node = node.Define(outcome, TELESCOPE_OUTCOME.format(index=index))
            for name, expression in DEFINES[1:]:
                node = node.Define(name + suffix, expression.replace("teloOutcome", outcome))
        return [_selected(node, suffix) for suffix in suffixes], suffixes
    # Files without cluster branches give empty positions: their hits are
    # their pixels' centres.
    node = frame.DefaultValueFor("clusterX", ROOT.RVec["double"]()) \
        .DefaultValueFor("clusterY", ROOT.RVec["double"]()) \
        .DefinePerSample("teloRun", _run_column(plan["description"]))
    for name, expression in DEFINES:
        node = node.Define(name, expression)
    return [_selected(node, "")], [""]


def _book(ROOT, frame, plan):
    histograms = plan["histograms"]
    nodes, suffixes = _decided(ROOT, frame, plan)
    booked = []
    for h in histograms:
        sensor = int(h.get("sensor", 0))
        source = nodes[sensor][h["selection"]]
        columns = [c if c == "teloRun" else c + suffixes[sensor] for c in h["columns"]]
        if h["sparse"]:
            model = ROOT.RDF.THnSparseDModel(
                h["name"], h["title"], len(h["bins"]), ROOT.std.vector["int"](h["bins"]),
                ROOT.std.vector["double"](h["low"]), ROOT.std.vector["double"](h["high"]))
            booked.append(source.HistoNSparseD(model, ROOT.std.vector["std::string"](columns)))
        else:
            model = (h["name"], h["title"], h["bins"][0], h["low"][0], h["high"][0],
                     h["bins"][1], h["low"][1], h["high"][1])
            booked.append(source.Histo2D(model, columns[0], columns[1]))
    return booked


def require_single_threaded_workers(client):
    """Raises CampaignError naming every worker of the client's cluster
    that runs more than one thread: ROOT's interpreter, which compiles the
    distributed RDataFrame's graph on each worker, cannot be used by several
    tasks of one process at once (a worker of several threads crashes in it
    or grows without bound)."""
    message = _threaded_workers_message(client.scheduler_info().get("workers", {}))
    if message:
        raise CampaignError(message)


def _threaded_workers_message(workers):
    """The refusal of the workers (the scheduler's description by address)
    that run more than one thread, or None when every one runs one."""
    threaded = {address: int(w.get("nthreads", 1)) for address, w in workers.items()
                if int(w.get("nthreads", 1)) != 1}
    if not threaded:
        return None
    if len(threaded) == 1:
        [(address, n)] = threaded.items()
        which = f"the Dask worker {address} has {n} threads"
    else:
        named = ", ".join(f"{address} ({n} threads)" for address, n in sorted(threaded.items()))
        which = f"the Dask workers {named} have more than one thread"
    return (f"{which}: ROOT's distributed RDataFrame needs workers of one thread each; "
            f"start the workers with --nthreads 1")


def run_campaign(plan, client, progress=None):
    """Fills the plan's histograms on the Dask client's cluster and returns
    them, summed over runs, by name. progress(runs_done, tracks_done) is
    called about twice a second with the runs and tracks of the finished
    tasks. Raises CampaignError before any work when a worker has more than
    one thread, or when one of several threads joins the cluster while the
    campaign runs, and naming the runs that failed, also when a worker dies
    while it processes them."""
    require_single_threaded_workers(client)
    ROOT = _root()
    with tempfile.TemporaryDirectory(prefix="telo-campaign-") as folder:
        _set_up_locally(ROOT, plan, folder)
        return _run_all(ROOT, plan, client, progress)


def _task_query():
    """The function that reads, on the scheduler, which part of which runs
    each of the distributed RDataFrame's tasks holds: the range of entries
    ROOT gave the task ("dask_mapper" tasks, whose first argument names its
    files and the shares of the first and last file). Made here as a nested
    function, so that Dask ships its code by value: the scheduler of a
    cluster has ROOT (it unpacks the ranges) but no telo module."""

    def query(files, dask_scheduler=None):
        wanted = set(files)
        found = {}
        for key, task in list(dask_scheduler.tasks.items()):
            if not str(key).startswith("dask_mapper"):
                continue
            for arg in getattr(task.run_spec, "args", None) or ():
                names = getattr(arg, "filenames", None)
                if names is None or not hasattr(arg, "first_file_idx"):
                    continue
                held = list(names[arg.first_file_idx:arg.last_file_idx])
                if held and set(held) <= wanted:
                    found[str(key)] = (task.state, held, float(arg.first_tree_start_perc),
                                       float(arg.last_tree_end_perc))
                break
        return found

    return query


def _share_of_tracks(held, first, last, tracks):
    """The tracks of a task that holds the files held, from the share first
    of the first file to the share last of the last one."""
    if len(held) == 1:
        return (last - first) * tracks[held[0]]
    middle = sum(tracks[f] for f in held[1:-1])
    return (1 - first) * tracks[held[0]] + middle + last * tracks[held[-1]]


def _runs_named(files):
    return ("run " if len(files) == 1 else "runs ") + ", ".join(files)


# How long the cluster may be without a single worker before the campaign
# gives up instead of waiting for one for ever.
NO_WORKER_SECONDS = float(os.environ.get("TELO_NO_WORKER_SECONDS", "60"))


class _ClusterWatch:
    """Watches the cluster while the campaign's computation runs: learns
    from the scheduler which runs each task holds, reports progress from the
    tasks that finished, and ends the campaign with a message naming the
    runs when a worker dies while it holds tasks of this campaign (Dask's
    "remove-worker" event lists them), when a worker of more than one thread
    has joined the cluster (checked as soon as Dask tells of a new worker,
    and every round), or when the cluster has had no worker for
    NO_WORKER_SECONDS (the tasks would wait for ever).

    Dask would run a lost task again elsewhere; the campaign stops instead,
    since a run whose reading takes its worker down would take the next one
    with it."""

    def __init__(self, client, plan, progress):
        self.client = client
        self.progress = progress
        self.files = [r["file"] for r in plan["runs"]]
        self.tracks = {r["file"]: int(r["tracks"]) for r in plan["runs"]}
        self.tasks = {}  # key: (files held, tracks held)
        self.finished = set()
        self.failure = None
        self.over = threading.Event()
        self._lost = []
        self._wake = threading.Event()
        self._thread = threading.Thread(target=self._loop, daemon=True)
        self._query = _task_query()

    def __enter__(self):
        self.client.subscribe_topic("all", self._on_event)
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self.over.set()
        self._wake.set()
        self._thread.join()
        with contextlib.suppress(Exception):
            self.client.unsubscribe_topic("all")

    def _on_event(self, event):
        """On the client's event loop: notes a worker that died (not one that
        left in order) with the tasks it was processing."""
        msg = event[1] if isinstance(event, (tuple, list)) and len(event) == 2 else event
        if isinstance(msg, dict) and msg.get("action") == "remove-worker" and not msg.get("expected"):
            keys = [str(k) for k in msg.get("processing-tasks") or ()]
            self._lost.append((str(msg.get("worker", "?")), keys))
            self._wake.set()
        elif isinstance(msg, dict) and msg.get("action") == "add-worker":
            self._wake.set()

    def _refresh(self):
        try:
            states = self.client.run_on_scheduler(self._query, self.files)
        except Exception:  # noqa: BLE001 (the next round tries again)
            return
        for key, (state, held, first, last) in states.items():
            self.tasks[key] = (held, _share_of_tracks(held, first, last, self.tracks))
            if state == "memory":
                self.finished.add(key)
        # A task the scheduler forgot after it was seen has been merged.
        self.finished.update(k for k in self.tasks if k not in states)

    def _fail(self, message):
        self.failure = message
        self.over.set()

    def _loop(self):
        alone_since = None
        while not self.over.is_set():
            self._wake.wait(0.5)
            self._wake.clear()
            if self.over.is_set():
                return
            self._refresh()
            while self._lost:
                worker, keys = self._lost.pop(0)
                held = sorted({f for k in keys if k in self.tasks for f in self.tasks[k][0]},
                              key=self.files.index)
                if held:
                    them = "it" if len(held) == 1 else "them"
                    self._fail(f"{_runs_named(held)} failed on the cluster: the worker {worker} "
                               f"died while processing {them}")
                    return
            try:
                described = self.client.scheduler_info().get("workers", {})
            except Exception:  # noqa: BLE001 (the next round tries again)
                continue
            threaded = _threaded_workers_message(described)
            if threaded:
                self._fail(threaded)
                return
            workers = len(described)
            if workers == 0:
                alone_since = alone_since or time.monotonic()
                if time.monotonic() - alone_since > NO_WORKER_SECONDS:
                    pending = [f for f in self.files if not self._run_done(f)]
                    self._fail(f"{_runs_named(pending or self.files)} failed on the cluster: no worker "
                               f"for {NO_WORKER_SECONDS:.0f} s (the workers died)")
                    return
            else:
                alone_since = None
            if self.progress and self.tasks:
                done = sum(self._run_done(f) for f in self.files)
                tracks = sum(self.tasks[k][1] for k in self.finished)
                self.progress(done, int(tracks))

    def _run_done(self, file):
        held = [k for k, (files, _) in self.tasks.items() if file in files]
        return bool(held) and all(k in self.finished for k in held)


def _run_all(ROOT, plan, client, progress):
    """One distributed RDataFrame over every run's file, so that the cluster
    receives the libraries and compiles the graph once (each computation
    ships the libraries anew). The computation runs on a thread of its own,
    so that a campaign that the watch ends returns at once."""
    runs = plan["runs"]
    files = [r["file"] for r in runs]
    cores = max(1, sum(client.ncores().values()))
    per_run = int(plan.get("partitions_per_run") or 0) or max(1, -(-2 * cores // len(runs)))
    per_run = max(1, min(per_run, min(int(r["tracks"]) for r in runs)))
    outcome = {}
    with _ClusterWatch(client, plan, progress) as watch:
        def compute():
            try:
                # The workers that joined since the client connected.
                require_single_threaded_workers(client)
                frame = ROOT.RDataFrame(_tree(plan), files, executor=client,
                                        npartitions=per_run * len(runs))
                booked = _book(ROOT, frame, plan)
                outcome["values"] = [b.GetValue() for b in booked]
            except CampaignError as e:
                outcome["refused"] = e
            except Exception as e:  # noqa: BLE001 (any failure of the cluster or of ROOT)
                outcome["error"] = e
            finally:
                watch.over.set()

        # Dask's own bar would write on standard output.
        with contextlib.redirect_stdout(io.StringIO()):
            threading.Thread(target=compute, daemon=True).start()
            watch.over.wait()
    if "refused" in outcome:
        raise outcome["refused"]
    if watch.failure:
        raise CampaignError(watch.failure)
    if "error" in outcome:
        raise CampaignError(_failure(outcome["error"], files, watch.tasks)) from outcome["error"]
    summed = {}
    for h, value in zip(plan["histograms"], outcome["values"]):
        summed[h["name"]] = value.Clone(h["name"])
        if hasattr(summed[h["name"]], "SetDirectory"):
            summed[h["name"]].SetDirectory(ROOT.nullptr)
    if progress:
        progress(len(runs), sum(int(r["tracks"]) for r in runs))
    return summed


def _failure(error, files, tasks):
    """The message of a failed campaign, naming the runs it concerns: those
    of the task that Dask names (a KilledWorker names its task's key), those
    named in the error itself (the kernel names a run's file), or else every
    run of the campaign."""
    message = " ".join(str(error).split())
    key = str(getattr(error, "task", ""))
    held = tasks.get(key, ((), 0))[0]
    named = [f for f in files if f in held] or [f for f in files if f in message]
    return f"{_runs_named(named or files)} failed on the cluster: {message}"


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


def _quiet_root():
    """Keeps ROOT's notices off the program's standard error, whose failures
    are one line: the note of the PyPI package on its import, and ROOT's
    warnings (RDataFrame's mergeable results have no streamers)."""
    import warnings  # noqa: PLC0415
    warnings.filterwarnings("ignore", message=r"\s*This distribution of ROOT is in alpha stage")
    ROOT = _root()
    ROOT.gErrorIgnoreLevel = ROOT.kError


class _Stopped(BaseException):
    """The program that started this side stopped it (the signal), or ended."""


def _stop(signum, frame):
    _ignore_stops()  # one is enough (SIGHUP comes again as the parent goes)
    raise _Stopped(signum)


def _catch_stops():
    for s in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(s, _stop)


def _ignore_stops():
    for s in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(s, signal.SIG_IGN)


# Linux's prctl option: a signal for this process when its parent ends.
_PR_SET_PDEATHSIG = 1


def _end_with_parent(parent_pid):
    """Asks for SIGHUP when the parent's thread that started this process
    ends (the parent is being killed); true when the parent has ended
    already (before the request took effect)."""
    import ctypes  # noqa: PLC0415
    with contextlib.suppress(OSError, AttributeError):
        ctypes.CDLL(None, use_errno=True).prctl(_PR_SET_PDEATHSIG, signal.SIGHUP, 0, 0, 0)
    return os.getppid() != parent_pid


def _wait_for_end_of(parent_pid, seconds):
    """Waits for the parent to be gone: SIGHUP comes as its first thread
    ends, and the process is gone once the last has."""
    deadline = time.monotonic() + seconds
    while os.getppid() == parent_pid and time.monotonic() < deadline:
        time.sleep(0.01)


def _silence(*files):
    """Points the files' descriptors at /dev/null: nothing more reaches a
    reader that has gone (no BrokenPipeError, also not at exit)."""
    null = os.open(os.devnull, os.O_WRONLY)
    for f in files:
        with contextlib.suppress(OSError, ValueError):
            os.dup2(null, f.fileno())
    os.close(null)


def _remove_own_files(args):
    """What the killed program would have removed: the plan, the output and
    their folder when nothing else is left in it."""
    for path in (args.plan, args.out, args.out + ".partial"):
        with contextlib.suppress(OSError):
            os.remove(path)
    with contextlib.suppress(OSError):
        os.rmdir(os.path.dirname(os.path.abspath(args.plan)))


def main(argv=None):
    parser = argparse.ArgumentParser(prog="python -m telo.campaign", description=__doc__.split("\n")[0])
    parser.add_argument("--plan", required=True)
    parser.add_argument("--address", required=True, help="the Dask scheduler, e.g. tcp://host:8786")
    parser.add_argument("--out", required=True, help="ROOT file for the summed histograms")
    parser.add_argument("--progress-fd", type=int, default=-1)
    parser.add_argument("--parent-pid", type=int, default=0,
                        help="end with this process (the program that started this side)")
    args = parser.parse_args(argv)
    report = os.fdopen(args.progress_fd, "w", buffering=1) if args.progress_fd >= 0 else sys.stderr
    parent_gone = lambda: args.parent_pid > 0 and os.getppid() != args.parent_pid  # noqa: E731

    def progress(runs, tracks):
        try:
            print(f"progress {runs} {tracks}", file=report)
        except (BrokenPipeError, ValueError):  # the program has gone: stop on the main thread
            _silence(report)
            os.kill(os.getpid(), signal.SIGHUP)

    try:
        if args.parent_pid > 0:
            _catch_stops()
            if _end_with_parent(args.parent_pid):
                raise _Stopped(signal.SIGTERM)
        plan = load_plan(args.plan)
        from dask.distributed import Client  # noqa: PLC0415
        start = time.monotonic()
        with Client(args.address, timeout="30s") as client:
            # Before ROOT is even loaded here.
            require_single_threaded_workers(client)
            _quiet_root()
            histograms = run_campaign(plan, client, progress)
        write_histograms(histograms, args.out)
        print(f"done {time.monotonic() - start:.3f}", file=report)
        return 0
    except _Stopped as stopped:
        code = 128 + stopped.args[0]
        if stopped.args[0] == signal.SIGHUP:
            _wait_for_end_of(args.parent_pid, 5)
    except BrokenPipeError:
        code = 128 + signal.SIGPIPE
    except Exception as e:  # noqa: BLE001 (reported to the program as one line)
        if not parent_gone():
            with contextlib.suppress(BrokenPipeError):
                print("error " + " ".join(str(e).split()), file=report)
                return 1
        code = 1
    # Stopped, or the program has gone: quietly, and with what the program
    # would have removed when it cannot any more.
    _ignore_stops()
    _silence(report, sys.stdout, sys.stderr)
    if parent_gone():
        _remove_own_files(args)
    os._exit(code)  # no finalisation beside the computation's own thread


if __name__ == "__main__":
    sys.exit(main())
