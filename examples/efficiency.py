#!/usr/bin/env python3
"""Efficiency of the sensor under test in a Telo track file, from Python.

The Telo library loads into PyROOT without any binding code: ROOT's
interpreter reads the library's headers and calls into libTelo directly.
This script imports a track file, runs the confirm/miss loop of
`telo analyse` and prints the efficiency per threshold with its 68 %
Clopper-Pearson interval, in the same table as `telo analyse`.

    python3 efficiency.py TRACKFILE [--match-radius MM] [--edge-pixels N]
                          [--library PATH] [--include DIR]

The library and its headers are taken from --library and --include, else from
the environment variables TELO_LIBRARY and TELO_INCLUDE_DIR, else from the
build tree beside this script (build/src/libTelo.so and inc/) or from the
installation that holds it (PREFIX/lib/libTelo.so and PREFIX/include/).
"""

import argparse
import math
import os
import sys

CONFIDENCE_LEVEL = 0.682689492137086  # one Gaussian standard deviation
HERE = os.path.dirname(os.path.abspath(__file__))


def first_existing(paths):
    for path in paths:
        if path and os.path.exists(path):
            return path
    return None


def default_library():
    prefixes = [os.path.join(HERE, "..", "build", "src"),
                os.path.join(HERE, "..", "lib"),
                os.path.join(HERE, "..", "..", "..", "lib"),
                os.path.join(HERE, "..", "..", "..", "lib64")]
    return first_existing(os.path.join(p, "libTelo.so") for p in prefixes) or "libTelo"


def default_include():
    dirs = [os.path.join(HERE, "..", "inc"),
            os.path.join(HERE, "..", "include"),
            os.path.join(HERE, "..", "..", "..", "include", "Telo")]
    return first_existing(d for d in dirs if os.path.exists(os.path.join(d, "TeloSensor.h")))


def load_telo(library, include):
    """Makes the Telo classes available as ROOT.TeloSensor, ROOT.TeloTrack, ..."""
    import ROOT
    ROOT.gROOT.SetBatch(True)
    if include:
        ROOT.gInterpreter.AddIncludePath(os.path.abspath(include))
    if ROOT.gSystem.Load(library) < 0:
        sys.exit(f"efficiency.py: cannot load the Telo library {library}")
    if not ROOT.gInterpreter.Declare('#include "TeloTrack.h"\n#include "TeloTrackManager.h"'):
        sys.exit(f"efficiency.py: cannot read the Telo headers (include dir {include})")
    return ROOT


def is_fiducial(ROOT, sensor, predicted, edge_pixels):
    """Predicted point on a pixel at least edge_pixels from every edge."""
    if not all(math.isfinite(v) for v in (predicted.first, predicted.second)):
        return False
    if sensor.isDeadArea(predicted):
        return False
    pixel = ROOT.std.pair["int", "int"](0, 0)
    sensor.convertPhysicalToHit(predicted, pixel)
    column, row = pixel.first, pixel.second
    if not (0 <= column < ROOT.TeloSensor.kColumns and 0 <= row < ROOT.TeloSensor.kRows):
        return False
    in_region = column % ROOT.TeloSensor.kColumnsPerRegion
    upper = ROOT.TeloSensor.kFirstUpperRow
    in_half = row if row < upper else row - upper
    return (edge_pixels <= in_region < ROOT.TeloSensor.kColumnsPerRegion - edge_pixels
            and edge_pixels <= in_half < upper - edge_pixels)


def sensor_under_test(tracks):
    found = None
    for track in tracks:
        s = track.fourthSensor()
        if not s:
            continue
        if found is not None and s.id() != found.id():
            sys.exit("efficiency.py: the tracks name more than one sensor under test")
        found = s
    if found is None:
        sys.exit("efficiency.py: no track names a sensor under test")
    return found


def confirm_or_miss(ROOT, tracks, sensors, dut, match_radius, edge_pixels):
    """Registers a confirm or a miss on dut for every usable track."""
    telescope = [s.id() for s in sensors if s.id() != dut.id()]
    for track in tracks:
        # The hit map is keyed by sensor pointer; Python looks hits up by id.
        hits = {entry.first.id(): entry.second for entry in track.getHits()}
        if any(i not in hits for i in telescope):
            continue  # no prediction without all three telescope hits
        four_hits = dut.id() in hits
        if four_hits:
            track.tellSensorsOfResiduals()
        three_hit_track = ROOT.TeloTrack()
        track.make3HitTrack(three_hit_track)
        predicted = three_hit_track.findXYPrediction(dut.zPosition())
        if not is_fiducial(ROOT, dut, predicted, edge_pixels):
            continue
        threshold, bx = track.fourthSensorThresh(), track.timeStamp()
        if four_hits:
            residual = ROOT.std.pair["double", "double"](0.0, 0.0)
            track.getFourthHitResidual(three_hit_track, residual)
            if math.hypot(residual.first, residual.second) <= match_radius:
                dut.registerTrackConfirm(threshold, hits[dut.id()], bx, residual)
                continue
        dut.registerTrackMiss(threshold, predicted, bx)


def print_table(ROOT, dut):
    print(f"Efficiency of sensor {dut.id()} per threshold, "
          "with its 68 % Clopper-Pearson interval:")
    print("  threshold  pixels   confirmed/crossings  efficiency  interval")
    for threshold in sorted(dut.knownThresholds()):
        for name, shapers, samplers in (("all", True, True), ("shaper", True, False),
                                        ("sampler", False, True)):
            counts = dut.getCounts(threshold, shapers, samplers)
            k, n = counts.first, counts.first + counts.second
            low = ROOT.TEfficiency.ClopperPearson(n, k, CONFIDENCE_LEVEL, False)
            high = ROOT.TEfficiency.ClopperPearson(n, k, CONFIDENCE_LEVEL, True)
            efficiency = f"{k / n:.4f}" if n else "n/a"
            print(f"  {threshold:<11}{name:<9}{f'{k}/{n}':<21}{efficiency:<12}"
                  f"[{low:.4f}, {high:.4f}]")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("trackfile")
    parser.add_argument("--match-radius", type=float, default=0.2, metavar="MM")
    parser.add_argument("--edge-pixels", type=int, default=2, metavar="N")
    parser.add_argument("--library", default=os.environ.get("TELO_LIBRARY") or default_library())
    parser.add_argument("--include",
                        default=os.environ.get("TELO_INCLUDE_DIR") or default_include())
    args = parser.parse_args()

    ROOT = load_telo(args.library, args.include)
    manager = ROOT.TeloTrackManager()
    try:
        manager.recreateFromRootFile(args.trackfile)
    except Exception as error:  # the library's TeloException
        sys.exit(f"efficiency.py: cannot import {args.trackfile}: {error}")
    # The imported sensors and tracks belong to this script; they live until it ends.
    tracks, sensors = manager.getTracks(), manager.getSensors()
    dut = sensor_under_test(tracks)
    confirm_or_miss(ROOT, tracks, sensors, dut, args.match_radius, args.edge_pixels)
    print_table(ROOT, dut)


if __name__ == "__main__":
    main()
