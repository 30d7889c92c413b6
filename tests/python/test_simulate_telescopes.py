"""telo simulate of a described telescope other than the four built-in
sensors: six fine-pitch planes and two sensors under test, one tilted by 30
degrees and misaligned. Its hits table (read through uproot), truth and
crossing points hold every sensor; its written description gives the same
hits again; a track file of it is refused, pointing to --hits."""

import csv
import json
import os
import subprocess
import tempfile
import unittest

import numpy as np
import uproot

BUILD_DIR = os.environ.get("TELO_BUILD_DIR", "")
TELO = os.path.join(BUILD_DIR, "apps", "telo")

FINE = ('[[type]]\nname = "fine"\ncolumns = 1024\nrows = 512\npitch = [0.02, 0.02]\n'
        "thickness = 0.05\n")
PLANES = {1: 0.0, 2: 20.0, 3: 40.0, 4: 180.0, 5: 200.0, 6: 220.0}
SIX_PLANES = FINE + "".join(
    f'\n[[sensor]]\nid = {i}\nz = {z}\ntype = "fine"\n' for i, z in PLANES.items()) + (
    '\n[[sensor]]\nid = 10\nz = 100.0\nrole = "under-test"\ntilt = [0.0, 30.0]\n'
    '\n[[sensor]]\nid = 11\nz = 120.0\nrole = "under-test"\n'
    "\n[[misalignment]]\nid = 10\nshift = [0.03, -0.02]\nangle = 0.4\ntilt = [0.5, 0.0]\n"
    "z = 0.3\n"
    "\n[[misalignment]]\nid = 2\nshift = [-0.01, 0.02]\n")
MATRIX = {"fine": (1024, 512), "built-in": (168, 168)}

HINT = ("; a track file of this telescope is made by telo reconstruct from its hits "
        "(telo simulate --hits) (see 'telo simulate --help')")


def setUpModule():
    if not os.access(TELO, os.X_OK):
        raise unittest.SkipTest(f"no telo program at {TELO}")


def telo(*args):
    return subprocess.run([TELO, *args], capture_output=True, text=True, timeout=600)


class SimulatedTelescopes(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        self.geometry = self.path("six.toml")
        with open(self.geometry, "w") as f:
            f.write(SIX_PLANES)

    def path(self, name):
        return os.path.join(self.dir.name, name)

    def simulate_hits(self, name, geometry, *more):
        hits = self.path(name)
        run = telo("simulate", "--hits", hits, "--geometry", geometry, "--crossings", "3000",
                   "--seed", "4", "--beam-spot", "0,0,1.5", *more)
        self.assertEqual(run.returncode, 0, run.stderr)
        return hits, run

    def test_hits_truth_and_crossing_points_of_six_planes_and_two_sensors_under_test(self):
        hits, run = self.simulate_hits("hits.root", self.geometry)
        table = uproot.open(hits)["teloHits"].arrays(library="np")
        ids = [*PLANES, 10, 11]
        self.assertEqual(sorted(set(table["sensor"].tolist())), sorted(ids))
        for sensor in ids:
            with self.subTest(sensor=sensor):
                columns, rows = MATRIX["built-in" if sensor >= 10 else "fine"]
                mine = table["sensor"] == sensor
                self.assertGreaterEqual(table["column"][mine].min(), 0)
                self.assertLess(table["column"][mine].max(), columns)
                self.assertGreaterEqual(table["row"][mine].min(), 0)
                self.assertLess(table["row"][mine].max(), rows)
                if sensor < 10:  # hits beyond the built-in matrix: the fine type's pixels
                    self.assertGreater(table["column"][mine].max(), 167)

        # A particle's cluster on the tilted sensor spans more columns.
        def mean_columns(sensor):
            mine = (table["sensor"] == sensor) & (table["particle"] >= 0)
            spans = {}
            for particle, column in zip(table["particle"][mine], table["column"][mine]):
                spans.setdefault(particle, set()).add(column)
            return np.mean([len(s) for s in spans.values()])

        self.assertGreater(mean_columns(10), mean_columns(11) + 1.0)

        with open(hits + ".truth.json") as f:
            truth = json.load(f)
        self.assertEqual(truth["sensorUnderTest"], 10)
        self.assertEqual([s["id"] for s in truth["sensorsUnderTest"]], [10, 11])
        self.assertEqual(truth["thresholds"], truth["sensorsUnderTest"][0]["thresholds"])
        for each in truth["sensorsUnderTest"]:
            first = each["thresholds"][0]  # 20: near the plateaus
            self.assertGreater(first["shaperCrossings"], 300)
            self.assertAlmostEqual(first["shaperFired"] / first["shaperCrossings"],
                                   first["shaper"], delta=0.02)
        described = {s["id"]: s for s in truth["sensors"]}
        self.assertEqual(described[1]["type"], "fine")
        self.assertNotIn("type", described[10])
        self.assertEqual(described[10]["tiltDeg"], [0.0, 30.0])
        self.assertEqual(described[10]["misalignmentTiltDeg"], [0.5, 0.0])
        self.assertEqual(described[10]["misalignmentZ"], 0.3)
        self.assertIn("sensor 11 (under test)", run.stdout)

        # Every particle's true crossing on every sensor.
        particles = int(run.stdout.split("Particles: ")[1].split(",")[0])
        with open(hits + ".truth-points.csv") as f:
            points = list(csv.DictReader(f))
        self.assertEqual(len(points), 8 * particles)
        per_particle = {}
        for p in points:
            per_particle.setdefault(p["particle"], set()).add(int(p["sensor"]))
        self.assertEqual({frozenset(s) for s in per_particle.values()}, {frozenset(ids)})

    def test_the_written_description_gives_the_same_hits(self):
        first, _ = self.simulate_hits("first.root", self.geometry, "--write-geometry",
                                      self.path("written.toml"))
        again, _ = self.simulate_hits("again.root", self.path("written.toml"))
        a = uproot.open(first)["teloHits"].arrays(library="np")
        b = uproot.open(again)["teloHits"].arrays(library="np")
        self.assertEqual(sorted(a), sorted(b))
        for branch in a:
            np.testing.assert_array_equal(a[branch], b[branch], err_msg=branch)

    def test_refusals_write_nothing(self):
        two_planes = "".join(
            f"[[sensor]]\nid = {i}\nz = {10 * i}\n" + ('role = "under-test"\n' if i == 2 else "")
            for i in range(1, 4))
        short = self.path("short.toml")
        with open(short, "w") as f:
            f.write(two_planes)
        cases = [
            (["--out", self.path("tracks.root"), "--geometry", self.geometry],
             "telo simulate: error: the telescope has 8 sensors and a track file of telo "
             "simulate holds 4" + HINT),
            (["--hits", self.path("hits.root"), "--geometry", short],
             "telo simulate: error: the simulated telescope has 3 to 10 telescope planes, the "
             "description 2 (see 'telo simulate --help')"),
        ]
        for args, message in cases:
            with self.subTest(args=args[:2]):
                run = telo("simulate", *args, "--tracks", "10")
                self.assertEqual(run.returncode, 2, run.stderr)
                self.assertEqual(run.stderr.splitlines(), [message])
                self.assertEqual(sorted(os.listdir(self.dir.name)), ["short.toml", "six.toml"])


if __name__ == "__main__":
    unittest.main()
