"""The chain of `telo` over one long run, and the same run analysed in pieces.

On the default telescope a run is simulated as hits (`telo simulate --hits`,
as many bunch crossings as give the wanted number of tracks), reconstructed
(`telo reconstruct`), aligned (`telo align`, on its `--max-tracks`), checked
(`telo check`) and analysed (`telo analyse`), each command's peak resident
memory (with the readers it forks) and wall time taken as memoryBench.py
takes them. The same chain runs at a reference size (10^6 tracks), and each
command's peak at the long size must stay below 600 MB and within 1.2 times
its peak at the reference.

Then the long run's hits table is split into ranges of whole bunch crossings
(bench/teloSplitHits, the library's piece reader and hits table writer),
each range reconstructed and analysed on its own, and the pieces' counts of
confirmed tracks and crossings, per threshold and pixel variant, summed: they
must equal the whole run's, count for count, as must the tracks found and the
tracks not counted for each reason.

    .venv/bin/python bench/longRun.py [--tracks 3e7] [--reference 1e6] [--pieces 4]
        [--telo build/apps/telo] [--split build/bench/teloSplitHits] [--folder DIR]
        [--keep] [--json FILE] [--jobs 2]

It prints a table and writes the figures as JSON (default: longRun.json in the
folder). Exit code 1 when a target is missed or the pieces' sums differ.
"""

import argparse
import concurrent.futures
import csv
import json
import math
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from memoryBench import MAX_MB, MAX_RATIO, measured  # noqa: E402

CALIBRATION_CROSSINGS = 20000
COMMANDS = ["simulate --hits", "reconstruct", "align", "check", "analyse"]


def entries(track_file):
    """The tracks of a track file (entries of its tree)."""
    import uproot

    with uproot.open(track_file) as f:
        for name in ("teloTracks", "teloTelescopeTracks"):
            if name in f:
                return int(f[name].num_entries)
    raise SystemExit(f"{track_file} holds no track tree")


def counts_of(analysis_folder):
    """Confirmed tracks and crossings per (threshold, pixel variant), and
    the tracks not counted per reason, from telo analyse's outputs."""
    counts = {}
    with open(os.path.join(analysis_folder, "efficiency.csv")) as f:
        for row in csv.DictReader(f):
            key = f"{row['threshold']}/{row['pixels']}"
            counts[key] = [int(row["confirmed"]), int(row["crossings"])]
    with open(os.path.join(analysis_folder, "summary.json")) as f:
        summary = json.load(f)
    not_counted = {k: int(v) for k, v in summary["notCounted"].items()}
    return counts, not_counted


def chain(telo, folder, name, crossings, jobs, log, keep):
    """Simulates, reconstructs, aligns, checks and analyses one run of the
    given crossings; its figures, and its files. The simulation's crossing
    points, which the chain does not read, are removed unless keep."""
    hits = os.path.join(folder, f"{name}-hits.root")
    geometry = os.path.join(folder, f"{name}-telescope.toml")
    tracks = os.path.join(folder, f"{name}-tracks.root")
    analysis = os.path.join(folder, f"{name}-analysis")
    commands = {
        "simulate --hits": [telo, "simulate", "--hits", hits, "--crossings", str(crossings),
                            "--write-geometry", geometry],
        "reconstruct": [telo, "reconstruct", hits, "--geometry", geometry, "--out", tracks],
        "align": [telo, "align", tracks, "--geometry", geometry, "--out",
                  os.path.join(folder, f"{name}-aligned.toml"), "--plots",
                  os.path.join(folder, f"{name}-alignment")],
        "check": [telo, "check", tracks, "--jobs", str(jobs), "--timeout", "36000"],
        "analyse": [telo, "analyse", tracks, "--out", analysis],
    }
    figures = {"crossings": crossings, "commands": {}}
    for command in COMMANDS:
        peak, seconds = measured(commands[command], log)
        figures["commands"][command] = {"peakMB": round(peak, 1), "seconds": round(seconds, 2)}
        print(f"  {name}: {command}: {peak:.0f} MB, {seconds:.1f} s", flush=True)
        if command == "simulate --hits" and not keep:
            os.remove(hits + ".truth-points.csv")
        if command == "reconstruct":
            figures["tracks"] = entries(tracks)
            figures["hitsBytes"] = os.path.getsize(hits)
            figures["tracksBytes"] = os.path.getsize(tracks)
    figures["counts"], figures["notCounted"] = counts_of(analysis)
    return figures, {"hits": hits, "geometry": geometry, "tracks": tracks}


def in_pieces(telo, split, folder, files, crossings, pieces, jobs, log):
    """The run's hits table split into ranges of whole crossings, each
    reconstructed and analysed; the pieces' figures and summed counts."""
    per_piece = math.ceil(crossings / pieces)
    prefix = os.path.join(folder, "piece-hits")
    start = time.monotonic()
    listing = subprocess.run([split, files["hits"], str(per_piece), prefix], check=True,
                             capture_output=True, text=True).stdout
    split_seconds = time.monotonic() - start
    made = []
    for line in listing.splitlines():
        m = re.fullmatch(r"(\S+) (\d+) crossings (\d+) hits", line)
        if not m:
            raise SystemExit(f"unexpected line from {split}: {line}")
        made.append({"hits": m.group(1), "crossings": int(m.group(2)), "hitRows": int(m.group(3))})
    print(f"  split into {len(made)} pieces of at most {per_piece} crossings in "
          f"{split_seconds:.1f} s", flush=True)

    def one(k):
        piece = made[k]
        tracks = os.path.join(folder, f"piece-tracks-{k}.root")
        analysis = os.path.join(folder, f"piece-analysis-{k}")
        piece["reconstruct"] = measured([telo, "reconstruct", piece["hits"], "--geometry",
                                         files["geometry"], "--out", tracks], log)
        os.remove(piece["hits"])  # the piece's hits are no longer needed
        piece["tracks"] = entries(tracks)
        piece["analyse"] = measured([telo, "analyse", tracks, "--out", analysis], log)
        piece["counts"], piece["notCounted"] = counts_of(analysis)
        os.remove(tracks)
        print(f"  piece {k}: {piece['crossings']} crossings, {piece['tracks']} tracks, "
              f"reconstruct {piece['reconstruct'][1]:.0f} s, analyse {piece['analyse'][1]:.0f} s",
              flush=True)
        return piece

    start = time.monotonic()
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        done = list(pool.map(one, range(len(made))))
    summed = {"tracks": 0, "counts": {}, "notCounted": {}}
    for piece in done:
        summed["tracks"] += piece["tracks"]
        for key, (confirmed, crossed) in piece["counts"].items():
            total = summed["counts"].setdefault(key, [0, 0])
            total[0] += confirmed
            total[1] += crossed
        for reason, n in piece["notCounted"].items():
            summed["notCounted"][reason] = summed["notCounted"].get(reason, 0) + n
    for piece in done:
        for step in ("reconstruct", "analyse"):
            peak, seconds = piece[step]
            piece[step] = {"peakMB": round(peak, 1), "seconds": round(seconds, 2)}
    return {"crossingsPerPiece": per_piece, "splitSeconds": round(split_seconds, 2),
            "seconds": round(time.monotonic() - start, 2), "pieces": done, "summed": summed}


def compare(whole, summed):
    """The differences between the whole run's counts and the pieces' sums."""
    differences = []
    if whole["tracks"] != summed["tracks"]:
        differences.append(f"tracks: {whole['tracks']} whole, {summed['tracks']} summed")
    for key in sorted(set(whole["counts"]) | set(summed["counts"])):
        a, b = whole["counts"].get(key), summed["counts"].get(key)
        if a != b:
            differences.append(f"{key} (confirmed, crossings): {a} whole, {b} summed")
    for reason in sorted(set(whole["notCounted"]) | set(summed["notCounted"])):
        a, b = whole["notCounted"].get(reason), summed["notCounted"].get(reason)
        if a != b:
            differences.append(f"not counted, {reason}: {a} whole, {b} summed")
    return differences


def tracks_per_crossing(telo, folder, log):
    """Tracks that telo reconstruct finds per simulated crossing (default
    simulation), from a short run."""
    hits = os.path.join(folder, "calibration-hits.root")
    geometry = os.path.join(folder, "calibration-telescope.toml")
    tracks = os.path.join(folder, "calibration-tracks.root")
    for command in ([telo, "simulate", "--hits", hits, "--crossings", str(CALIBRATION_CROSSINGS),
                     "--seed", "99", "--write-geometry", geometry],
                    [telo, "reconstruct", hits, "--geometry", geometry, "--out", tracks]):
        measured(command, log)
    return entries(tracks) / CALIBRATION_CROSSINGS


def print_table(reference, long_run, pieces):
    small, large = reference["tracks"], long_run["tracks"]
    print(f"\n| command | peak MB at {small} tracks | peak MB at {large} tracks | ratio | "
          f"s at {small} | s at {large} | tracks/s at {large} |")
    print("| --- | --- | --- | --- | --- | --- | --- |")
    missed = []
    for command in COMMANDS:
        a, b = reference["commands"][command], long_run["commands"][command]
        ratio = b["peakMB"] / a["peakMB"]
        bad = ratio > MAX_RATIO or max(a["peakMB"], b["peakMB"]) > MAX_MB
        if bad:
            missed.append(command)
        rate = large / b["seconds"] if command != "align" else float("nan")
        print(f"| {command} | {a['peakMB']:.0f} | {b['peakMB']:.0f} | "
              f"{ratio:.2f}{' (missed)' if bad else ''} | {a['seconds']:.1f} | "
              f"{b['seconds']:.1f} | {'' if math.isnan(rate) else f'{rate:.3g}'} |")
    print(f"\ntargets: ratio <= {MAX_RATIO}, peak <= {MAX_MB:.0f} MB")
    if pieces:
        print(f"\n| piece | crossings | tracks | reconstruct MB | reconstruct s | analyse MB | "
              f"analyse s |")
        print("| --- | --- | --- | --- | --- | --- | --- |")
        for k, p in enumerate(pieces["pieces"]):
            print(f"| {k} | {p['crossings']} | {p['tracks']} | {p['reconstruct']['peakMB']:.0f} | "
                  f"{p['reconstruct']['seconds']:.1f} | {p['analyse']['peakMB']:.0f} | "
                  f"{p['analyse']['seconds']:.1f} |")
        print(f"\n| threshold/pixels | confirmed (whole) | crossings (whole) | confirmed (summed) "
              f"| crossings (summed) |")
        print("| --- | --- | --- | --- | --- |")
        for key, (confirmed, crossed) in long_run["counts"].items():
            s = pieces["summed"]["counts"].get(key, [None, None])
            print(f"| {key} | {confirmed} | {crossed} | {s[0]} | {s[1]} |")
    return missed


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--telo", default=os.path.join("build", "apps", "telo"))
    parser.add_argument("--split", default=os.path.join("build", "bench", "teloSplitHits"))
    parser.add_argument("--tracks", type=float, default=3e7, help="tracks of the long run")
    parser.add_argument("--reference", type=float, default=1e6,
                        help="tracks of the reference run whose peaks bound the long run's")
    parser.add_argument("--pieces", type=int, default=4, help="ranges of crossings of the long run")
    parser.add_argument("--jobs", type=int, default=2,
                        help="pieces reconstructed at once; files telo check reads at once")
    parser.add_argument("--tracks-per-crossing", type=float,
                        help="tracks found per crossing (default: measured on a short run)")
    parser.add_argument("--folder", help="folder for the files (default: a temporary one)")
    parser.add_argument("--keep", action="store_true", help="keep the long run's files")
    parser.add_argument("--json", help="file for the figures (default: longRun.json in the folder)")
    args = parser.parse_args()
    telo, split = os.path.abspath(args.telo), os.path.abspath(args.split)
    folder = os.path.abspath(args.folder) if args.folder else tempfile.mkdtemp(prefix="telo-long-")
    os.makedirs(folder, exist_ok=True)
    log = os.path.join(folder, "commands.log")
    started = time.monotonic()
    try:
        rate = args.tracks_per_crossing or tracks_per_crossing(telo, folder, log)
        print(f"tracks per crossing: {rate:.4f}", flush=True)
        figures = {"tracksPerCrossing": rate, "targets": {"ratio": MAX_RATIO, "peakMB": MAX_MB}}
        figures["reference"], _ = chain(telo, folder, "reference", math.ceil(args.reference / rate),
                                        args.jobs, log, args.keep)
        figures["long"], files = chain(telo, folder, "long", math.ceil(args.tracks / rate),
                                       args.jobs, log, args.keep)
        pieces = in_pieces(telo, split, folder, files, figures["long"]["crossings"], args.pieces,
                           args.jobs, log)
        figures["pieces"] = pieces
        differences = compare(figures["long"], pieces["summed"])
        figures["piecesEqualWhole"] = not differences
        figures["differences"] = differences
        figures["seconds"] = round(time.monotonic() - started, 1)
        missed = print_table(figures["reference"], figures["long"], pieces)
        figures["missed"] = missed
        print("\npieces summed: " + ("equal to the whole run, count for count" if not differences
                                     else "DIFFERENT:\n  " + "\n  ".join(differences)))
        out = args.json or os.path.join(folder, "longRun.json")
        with open(out, "w") as f:
            json.dump(figures, f, indent=1)
        print(f"figures: {out}")
        return 1 if missed or differences else 0
    finally:
        if not args.keep:
            for name in os.listdir(folder):
                path = os.path.join(folder, name)
                if name.endswith(".root") or name.endswith(".csv"):
                    os.remove(path)
                elif os.path.isdir(path) and (name.endswith("alignment") or "analysis" in name):
                    shutil.rmtree(path)


if __name__ == "__main__":
    sys.exit(main())
