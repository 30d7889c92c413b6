"""The six-plane telescope of tests/python/test_six_plane_chain.py (fine
planes, two sensors under test of the built-in type, one tilted by 30
degrees about y) misaligned on every plane but the fixed outermost ones:
simulated as hits, aligned from them with `telo align HITS`, reconstructed
and analysed with the aligned description. The alignment is checked against
the truth in the frame of the fixed planes, the tracks against the particles
and each sensor under test's efficiency against the simulation's truth."""

import json
import math
import os
import re
import shutil
import subprocess
import tempfile
import tomllib
import unittest

import uproot

from test_alignment_from_hits import against_truth, geometry_of, misalignment_tables
from test_six_plane_chain import DESCRIPTION

BUILD_DIR = os.environ.get("TELO_BUILD_DIR", "")
TELO = os.path.join(BUILD_DIR, "apps", "telo")

# (id, shift x, shift y in mm, turn in mrad): the telescope planes 2-5 and
# both sensors under test; 1 and 6 are fixed and stay where described.
MISALIGNMENT = ((2, 0.12, -0.25, 3.0), (3, -0.3, 0.08, -2.0), (4, 0.2, 0.3, 1.5),
                (5, -0.15, -0.1, -4.0), (7, 0.25, -0.2, 4.0), (8, -0.3, 0.15, -3.0))
CROSSINGS = 20000
STEP = re.compile(
    r"Step (\d+), (?:prealignment: \d+ crossings, \d+ sensors moved"
    r"|(?:wide|tight) cuts(?: on \d+ of \d+ crossings)?: \d+ tracks found, \d+ kept, "
    r"(\d+) with sensor under test 7, (\d+) with sensor under test 8)"
    r", largest shift \d+\.\d\d um \(sensor \d+\), largest turn \d+\.\d\d\d mrad \(sensor \d+\)")


def described(offsets):
    """The true geometry as a description (shifts and angles of MISALIGNMENT
    in the sensors' tables), each sensor id in offsets further off by (x, y
    in mm, turn in mrad)."""
    blocks = DESCRIPTION.split("[[sensor]]")
    truth = {i: (x, y, phi) for i, x, y, phi in MISALIGNMENT}
    for k, block in enumerate(blocks[1:], start=1):
        i = int(re.search(r"id = (\d+)", block).group(1))
        if i in truth:
            x, y, phi = (a + b for a, b in zip(truth[i], offsets.get(i, (0, 0, 0))))
            blocks[k] = (block.rstrip("\n") + f"\nshift = [{x!r}, {y!r}]\n"
                         f"angle = {math.degrees(phi * 1e-3)!r}\n\n")
    return "[[sensor]]".join(blocks)


def setUpModule():
    if not os.access(TELO, os.X_OK):
        raise unittest.SkipTest(f"no telo program at {TELO}")


def telo(*args):
    run = subprocess.run([TELO, *args], capture_output=True, text=True, timeout=300)
    if run.returncode != 0:
        raise AssertionError(f"telo {' '.join(args)}: {run.stderr}")
    return run


class SixPlaneAlignment(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="telo-six-plane-alignment-")
        cls.nominal = os.path.join(cls.dir, "six.toml")
        with open(cls.nominal, "w") as f:
            f.write(DESCRIPTION)
        cls.truth = os.path.join(cls.dir, "truth.toml")
        with open(cls.truth, "w") as f:
            f.write(DESCRIPTION + misalignment_tables(
                [(i, x, y, phi * 1e-3, 0.0) for i, x, y, phi in MISALIGNMENT]))
        cls.hits = os.path.join(cls.dir, "hits.root")
        telo("simulate", "--hits", cls.hits, "--geometry", cls.truth, "--crossings",
             str(CROSSINGS), "--thresholds", "30,50,70", "--beam-spot", "0,0,2", "--seed", "6")
        cls.aligned = os.path.join(cls.dir, "aligned.toml")
        cls.alignment = telo("align", cls.hits, "--geometry", cls.nominal, "--out", cls.aligned)
        cls.tracks = os.path.join(cls.dir, "tracks.root")
        cls.reconstructed = telo("reconstruct", cls.hits, "--geometry", cls.aligned, "--out",
                                 cls.tracks)
        cls.analysed = os.path.join(cls.dir, "analysis")
        telo("analyse", cls.tracks, "--out", cls.analysed)
        with open(cls.hits + ".truth.json") as f:
            cls.simulated = json.load(f)
        with open(os.path.join(cls.analysed, "summary.json")) as f:
            cls.summary = json.load(f)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def test_finds_every_plane_and_both_sensors_under_test(self):
        self.assertEqual(self.alignment.stderr, "")
        self.assertRegex(self.alignment.stdout, r"^Alignment of \d+ hits, fixed sensors 1 6:\n")
        errors = against_truth(geometry_of(self.aligned), geometry_of(self.truth), (1, 6))
        self.assertEqual(sorted(errors), [2, 3, 4, 5, 7, 8])
        for i, (dx, dy, dphi, _) in errors.items():
            with self.subTest(sensor=i):
                self.assertLess(abs(dx), 2.0)
                self.assertLess(abs(dy), 2.0)
                self.assertLess(abs(dphi), 0.2)

    def test_each_step_counts_the_tracks_of_each_sensor_under_test(self):
        steps = [line for line in self.alignment.stdout.splitlines() if line.startswith("Step ")]
        matches = [STEP.fullmatch(line) for line in steps]
        self.assertTrue(all(matches), steps)
        last = matches[-1]
        self.assertGreater(int(last.group(2)), CROSSINGS // 4)
        self.assertGreater(int(last.group(3)), CROSSINGS // 4)

    def test_writes_the_description_with_its_types_and_tilts(self):
        with open(self.aligned, "rb") as f:
            aligned = tomllib.load(f)
        with open(self.nominal, "rb") as f:
            nominal = tomllib.load(f)
        self.assertEqual(aligned["type"][0]["name"], "fine")
        sensors = {s["id"]: s for s in aligned["sensor"]}
        self.assertEqual(sensors[8]["tilt"], [0.0, 30.0])
        self.assertEqual([sensors[i]["role"] for i in (7, 8)], ["under-test"] * 2)
        for s in nominal["sensor"]:
            self.assertEqual(sensors[s["id"]]["z"], s["z"])
            self.assertEqual(sensors[s["id"]].get("type", ""), s.get("type", ""))

    def test_the_aligned_description_finds_the_tracks_of_the_particles(self):
        tree = uproot.open(self.tracks)["teloTelescopeTracks"]
        through = self.simulated["tracksWritten"]
        found = tree.num_entries
        self.assertGreaterEqual(found / through, 0.995)
        self.assertLessEqual(found, through)
        fakes = re.search(r"Fake tracks \(estimated\):\t(\d+\.\d) %", self.reconstructed.stdout)
        self.assertIsNotNone(fakes, self.reconstructed.stdout)
        self.assertLessEqual(float(fakes.group(1)), 0.5)

    def test_each_sensor_under_test_measures_its_true_efficiency(self):
        blocks = self.summary["sensorsUnderTest"]
        self.assertEqual([b["sensor"] for b in blocks], [7, 8])
        for truth, measured in zip(self.simulated["sensorsUnderTest"], blocks):
            for t, m in zip(truth["thresholds"], measured["thresholds"]):
                for pixels in ("shaper", "sampler"):
                    with self.subTest(sensor=truth["id"], threshold=t["threshold"], pixels=pixels):
                        # The fraction of the particles that fired it where
                        # they crossed it, within the 68 % interval: the same
                        # rows pass with the true geometry as with the
                        # aligned one (at some seeds a row misses by a hair
                        # with either).
                        fired = t[pixels + "Fired"] / t[pixels + "Crossings"]
                        row = m[pixels]
                        self.assertGreater(row["crossings"], 0.5 * t[pixels + "Crossings"])
                        self.assertLessEqual(row["low"], fired)
                        self.assertLessEqual(fired, row["high"])

    def test_a_telescope_track_file_aligns_on_its_stored_tracks(self):
        # Reconstructed in a description some um and 1 mrad off the truth,
        # the file holds the tracks that passed its cuts there, a biased
        # set: aligned on them, reconstructed again and aligned again, the
        # description comes as close to the truth as from the hits.
        off = os.path.join(self.dir, "off.toml")
        with open(off, "w") as f:
            f.write(described({2: (0.008, -0.006, 0.3), 3: (-0.006, 0.008, -0.3),
                               4: (0.006, 0.006, 0.2), 5: (-0.008, 0.004, -0.2),
                               7: (0.02, -0.015, 1.0), 8: (-0.02, 0.015, -1.0)}))
        geometry = off
        for k in range(2):
            tracks = os.path.join(self.dir, f"off-{k}.root")
            telo("reconstruct", self.hits, "--geometry", geometry, "--out", tracks)
            geometry = os.path.join(self.dir, f"off-{k}-aligned.toml")
            run = telo("align", tracks, "--out", geometry)
            entries = uproot.open(tracks)["teloTelescopeTracks"].num_entries
            lines = run.stdout.splitlines()
            self.assertEqual(lines[0], f"Alignment of {entries} tracks, fixed sensors 1 6:")
            self.assertRegex(lines[1], rf"^Tracks: {entries} read, \d+ kept, \d+ with sensor "
                                       r"under test 7, \d+ with sensor under test 8$")
            self.assertEqual(lines[2], "Converged after 1 step; found against the description:")
        errors = against_truth(geometry_of(geometry), geometry_of(self.truth), (1, 6))
        for i, (dx, dy, dphi, _) in errors.items():
            with self.subTest(sensor=i):
                self.assertLess(abs(dx), 2.0)
                self.assertLess(abs(dy), 2.0)
                self.assertLess(abs(dphi), 0.2)
        with open(geometry, "rb") as f:
            self.assertEqual({s["id"]: s.get("tilt") for s in tomllib.load(f)["sensor"]}[8],
                             [0.0, 30.0])
        # A telescope track file's alignment draws no pictures: --plots is
        # refused in one line, and nothing is written.
        refused = os.path.join(self.dir, "refused.toml")
        run = subprocess.run([TELO, "align", tracks, "--out", refused, "--plots",
                              os.path.join(self.dir, "plots")], capture_output=True, text=True)
        self.assertEqual(run.returncode, 2)
        self.assertEqual(run.stderr, f"telo align: error: --plots draws the alignment of a "
                                     f"four-sensor track file; {tracks} is a telescope track "
                                     f"file (see 'telo align --help')\n")
        self.assertFalse(os.path.exists(refused))


if __name__ == "__main__":
    unittest.main()
