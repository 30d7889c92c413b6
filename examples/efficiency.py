#!/usr/bin/env python3
"""Efficiency of the sensor under test in Telo track files, from Python.

The Telo library loads into PyROOT without any binding code: ROOT's
interpreter reads the library's headers and calls into libTelo directly. This
script imports each track file, lets the library's TeloEfficiencyMeasurement
decide for every track whether the sensor under test confirmed or missed it
(the measurement of `telo analyse`, with the same cuts and defaults), sums
the files' TeloEfficiencyResults and prints the efficiency per threshold
with its Clopper-Pearson interval, in the table of `telo analyse`.

Run it with the project's venv, which has ROOT:

    .venv/bin/python examples/efficiency.py run.root [more.root ...] [options]

The library and its headers are taken from --library and --include, else from
the environment variables TELO_LIBRARY and TELO_INCLUDE_DIR, else from the
build tree beside this script (build/src/libTelo.so and inc/) or from the
installation that holds it (PREFIX/lib/libTelo.so and PREFIX/include/).
"""

import argparse
import math
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
VARIANTS = (("all", "kAll"), ("shaper", "kShaper"), ("sampler", "kSampler"))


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
    # TeloException.h lets a library error reach Python with its message.
    if not ROOT.gInterpreter.Declare('#include "TeloException.h"\n'
                                     '#include "TeloTrack.h"\n'
                                     '#include "TeloTrackManager.h"\n'
                                     '#include "TeloEfficiencyResults.h"'):
        sys.exit(f"efficiency.py: cannot read the Telo headers (include dir {include})")
    return ROOT


def number_in(low, high, low_open=False, what="a number"):
    """An argparse type: a finite number in [low, high] ((low, high] when low_open)."""
    def check(text):
        try:
            value = float(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"{text} is not {what}")
        if not math.isfinite(value) or value > high or value < low or (low_open and value == low):
            bound = f"above {low}" if low_open else f"at least {low}"
            raise argparse.ArgumentTypeError(f"{text} is not {what} {bound} and at most {high}")
        return value
    return check


def whole_in(low, high):
    def check(text):
        try:
            value = int(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"{text} is not a whole number")
        if not low <= value <= high:
            raise argparse.ArgumentTypeError(f"{value} is not in {low}-{high}")
        return value
    return check


def parse_arguments():
    parser = argparse.ArgumentParser(
        description=__doc__.split("\n\n")[0],
        epilog="The cuts and their defaults are those of `telo analyse`.")
    parser.add_argument("trackfiles", nargs="+", metavar="TRACKFILE",
                        help="track files to analyse, summed")
    parser.add_argument("--sensor-under-test", type=whole_in(0, 2**32 - 1), metavar="ID",
                        help="id of the sensor under test (default: the tracks' fourth sensor)")
    parser.add_argument("--match-radius", type=number_in(0, 1000, True, "a radius in mm"),
                        default=0.2, metavar="MM",
                        help="largest distance of a confirming hit from the predicted point, "
                             "mm, above 0 (default: %(default)s)")
    parser.add_argument("--edge-pixels", type=whole_in(0, 20), default=2, metavar="N",
                        help="crossings predicted within N pixels of an edge of a region or of "
                             "the central band are not counted, 0-20 (default: %(default)s)")
    parser.add_argument("--min-prob", type=number_in(0, 1, what="a probability"), default=0.0,
                        metavar="P",
                        help="smallest chi-square probability of the line through the other "
                             "sensors, 0-1; 0: no cut (default: %(default)s)")
    parser.add_argument("--max-slope", type=number_in(0, 1e9, True, "a slope in mrad"),
                        metavar="MRAD",
                        help="largest slope of that line against the beam axis, mrad "
                             "(default: no cut)")
    parser.add_argument("--library", default=os.environ.get("TELO_LIBRARY") or default_library(),
                        help="path of libTelo.so (default: %(default)s)")
    parser.add_argument("--include", default=os.environ.get("TELO_INCLUDE_DIR") or default_include(),
                        help="directory of the Telo headers (default: %(default)s)")
    return parser.parse_args()


def fourth_sensor_id(tracks):
    for track in tracks:
        if track.fourthSensor():
            return track.fourthSensor().id()
    sys.exit("efficiency.py: no track names a sensor under test; give --sensor-under-test")


def print_table(ROOT, results):
    print(f"Efficiency of sensor {results.sensorId()} per threshold, with its "
          f"{100 * results.confidenceLevel():.3g} % Clopper-Pearson interval:")
    print("  threshold  pixels   confirmed/crossings  efficiency  interval")
    for threshold in results.thresholds():
        for name, variant in VARIANTS:
            v = getattr(ROOT.TeloPixelVariant, variant)
            counts = results.counts(threshold, v)
            low, high = results.interval(threshold, v)
            efficiency = results.efficiency(threshold, v)
            shown = "n/a" if math.isnan(efficiency) else f"{efficiency:.4f}"
            print(f"  {threshold:<11}{name:<9}{f'{counts.first}/{counts.second}':<21}"
                  f"{shown:<12}[{low:.4f}, {high:.4f}]")


def main():
    args = parse_arguments()
    ROOT = load_telo(args.library, args.include)
    cuts = ROOT.TeloEfficiencyCuts()
    cuts.matchRadius, cuts.edgePixels, cuts.minProb = args.match_radius, args.edge_pixels, args.min_prob
    if args.max_slope is not None:
        cuts.maxSlopeMrad = args.max_slope
    total = None
    for trackfile in args.trackfiles:
        manager = ROOT.TeloTrackManager()
        try:
            manager.recreateFromRootFile(trackfile)
            tracks, sensors = manager.getTracks(), manager.getSensors()
            dut = (args.sensor_under_test if args.sensor_under_test is not None
                   else fourth_sensor_id(tracks))
            measurement = ROOT.TeloEfficiencyMeasurement(sensors, dut, cuts)
            results = measurement.measure(tracks)
            if total is None:
                total = results
            else:
                total.merge(results)
        except ROOT.TeloException as error:
            sys.exit(f"efficiency.py: {trackfile}: {error.what()}")
        # The imported sensors and tracks belong to this script; they live until it ends.
    print_table(ROOT, total)


if __name__ == "__main__":
    main()
