"""Track finding end to end: `telo simulate --hits` and `telo reconstruct`,
measured against the simulation's truth (which particle made each hit); the
refusals of bad input; and the README's example of writing a hits table."""

import os
import pty
import re
import subprocess
import sys
import tempfile
import unittest

import numpy as np
import uproot

BUILD_DIR = os.environ.get("TELO_BUILD_DIR", "")
SOURCE_DIR = os.environ.get(
    "TELO_SOURCE_DIR", os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
PYTHON = os.environ.get("TELO_PYTHON", sys.executable)
TELO = os.path.join(BUILD_DIR, "apps", "telo")
GEOMETRY = os.path.join(SOURCE_DIR, "examples", "telescope.toml")

DUT = 3
TELESCOPE = (1, 2, 4)
MATCH_RADIUS = 0.2  # mm, telo analyse's default


def setUpModule():
    if not os.access(TELO, os.X_OK):
        raise unittest.SkipTest(f"no telo program at {TELO}")


def telo(*args):
    return subprocess.run([TELO, *args], capture_output=True, text=True, timeout=120)


def first_values(leaf):
    """The value of each entry of a leaf of at most one value (infinite where
    the entry has none: the fourth-hit values of a three-hit track)."""
    return np.array([values[0] if len(values) else np.inf for values in leaf])


def clopper_pearson(passed, total, level=0.68):
    import ROOT  # only here: PyROOT takes a while to load
    return (ROOT.TEfficiency.ClopperPearson(total, passed, level, False),
            ROOT.TEfficiency.ClopperPearson(total, passed, level, True))


def simulate_and_reconstruct(directory, particles, noise, crossings, seed):
    """Simulates an aligned telescope (the reconstruction's geometry is the true
    one) into hits, reconstructs them; returns (hits, tracks) as numpy arrays."""
    hits = os.path.join(directory, "hits.root")
    geometry = os.path.join(directory, "telescope.toml")
    tracks = os.path.join(directory, "tracks.root")
    run = telo("simulate", "--hits", hits, "--crossings", str(crossings), "--seed", str(seed),
               "--particles-per-crossing", str(particles), "--noise", str(noise),
               "--misalign", "0,0,0,0,0,0,0,0", "--thresholds", "50", "--write-geometry", geometry)
    assert run.returncode == 0, run.stderr
    run = telo("reconstruct", hits, "--geometry", geometry, "--out", tracks)
    assert run.returncode == 0, run.stderr
    return (uproot.open(hits)["teloHits"].arrays(library="np"),
            uproot.open(tracks)["teloTracks"].arrays(
                ["bx", "nHits", "sensorHit", "xHit", "yHit", "residFourthX", "residFourthY",
                 "fourthSensorThresh"], library="np"),
            run.stdout)


class Truth:
    """Which particle made each hit, and which particles left a hit of their own
    on every telescope plane (those a track finder can find)."""

    def __init__(self, hits):
        self.particle = {}
        planes = {}
        self.dut_fired = set()
        for bx, sensor, column, row, particle in zip(
                hits["bx"], hits["sensor"], hits["column"], hits["row"], hits["particle"]):
            self.particle[(int(bx), int(sensor), int(column), int(row))] = int(particle)
            if particle < 0:
                continue
            if sensor == DUT:
                self.dut_fired.add(int(particle))
            else:
                planes.setdefault(int(particle), set()).add(int(sensor))
        self.reconstructible = {p for p, s in planes.items() if s == set(TELESCOPE)}

    def particle_of(self, tracks, i):
        """The particle of track i's telescope hits, or None when they are not
        all of one particle (a fake track)."""
        owners = {self.particle[(int(tracks["bx"][i]), int(tracks["sensorHit"][i][k]),
                                 int(tracks["xHit"][i][k]), int(tracks["yHit"][i][k]))]
                  for k in range(int(tracks["nHits"][i])) if tracks["sensorHit"][i][k] != DUT}
        return owners.pop() if len(owners) == 1 and -1 not in owners else None


class TrackFindingAgainstTruth(unittest.TestCase):
    CASES = [  # particles per crossing, noise per pixel and crossing, crossings
        (1, 1e-5, 3000), (1, 1e-4, 3000), (3, 1e-5, 1200), (3, 1e-4, 1200)]

    def test_efficiency_fakes_and_the_sensor_under_test(self):
        for particles, noise, crossings in self.CASES:
            with self.subTest(particles=particles, noise=noise), \
                    tempfile.TemporaryDirectory() as d:
                hits, tracks, summary = simulate_and_reconstruct(d, particles, noise, crossings,
                                                                 seed=21)
                truth = Truth(hits)
                n = len(tracks["bx"])
                owners = [truth.particle_of(tracks, i) for i in range(n)]
                found = {p for p in owners if p is not None} & truth.reconstructible
                fakes = sum(p is None for p in owners)
                efficiency = len(found) / len(truth.reconstructible)
                self.assertGreater(len(truth.reconstructible), 1500)
                self.assertGreaterEqual(efficiency, 0.995)
                self.assertLessEqual(fakes / n, 0.005)
                self.assertEqual(set(tracks["fourthSensorThresh"]), {50})
                self.assertIn(f"Tracks:\t{n} (with a hit of sensor 3: ", summary)

                # The sensor under test measured on the tracks (confirmed by a
                # fourth hit within the match radius) against the truth of the
                # particles that the tracks can find.
                residual = np.hypot(first_values(tracks["residFourthX"]),
                                    first_values(tracks["residFourthY"]))
                confirmed = int(np.sum((tracks["nHits"] == 4) & (residual <= MATCH_RADIUS)))
                low, high = clopper_pearson(confirmed, n)
                true = len(truth.dut_fired & truth.reconstructible) / len(truth.reconstructible)
                self.assertTrue(low <= true <= high, f"{true} outside [{low}, {high}]")


class ReconstructRefusesBadInput(unittest.TestCase):
    """Bad input ends with one line on stderr and exit code 2, and no track
    file is left behind."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory()
        cls.hits = os.path.join(cls.dir.name, "hits.root")
        run = telo("simulate", "--hits", cls.hits, "--crossings", "200")
        assert run.returncode == 0, run.stderr

    @classmethod
    def tearDownClass(cls):
        cls.dir.cleanup()

    def path(self, name):
        return os.path.join(self.dir.name, name)

    def write_hits(self, name, **columns):
        data = {"bx": np.array([0, 0, 0], dtype=np.uint32),
                "sensor": np.array([1, 2, 4], dtype=np.uint32),
                "column": np.array([99, 64, 99], dtype=np.int32),
                "row": np.array([103, 103, 103], dtype=np.int32)}
        data.update(columns)
        data = {k: v for k, v in data.items() if v is not None}
        with uproot.recreate(self.path(name)) as f:
            f.mktree("teloHits", {k: v.dtype for k, v in data.items()}).extend(data)
        return self.path(name)

    def write_rntuple(self):
        with uproot.recreate(self.path("rntuple.root")) as f:
            f["teloHits"] = {"bx": np.array([0], dtype=np.uint32)}
        return self.path("rntuple.root")

    def truncated(self):
        cut = self.path("truncated.root")
        with open(self.hits, "rb") as whole, open(cut, "wb") as part:
            content = whole.read()
            part.write(content[:len(content) * 2 // 3])
        return cut

    def geometry(self, name, text):
        with open(self.path(name), "w") as f:
            f.write(text)
        return self.path(name)

    def test_each_refusal_is_one_line_and_writes_nothing(self):
        five = "".join(f"[[sensor]]\nid = {i}\nz = {10.0 * i}\n" for i in range(1, 6))
        no_dut = "".join(f"[[sensor]]\nid = {i}\nz = {10.0 * i}\n" for i in range(1, 5))
        cases = [  # hits, geometry, words the message holds
            (self.write_hits("unknown.root", sensor=np.array([1, 2, 7], dtype=np.uint32)),
             GEOMETRY, "row 2: unknown sensor id 7"),
            (self.write_hits("pixel.root", row=np.array([103, 168, 103], dtype=np.int32)),
             GEOMETRY, "row 1: row 168 is outside the pixel matrix 0-167"),
            (self.write_hits("branch.root", row=None), GEOMETRY, "has no branch \"row\""),
            (self.write_hits("type.root", column=np.array([99.0, 64.0, 99.0])),
             GEOMETRY, "holds Double_t values"),
            (self.truncated(), GEOMETRY, "truncated.root"),
            (self.write_rntuple(), GEOMETRY, "holds \"teloHits\" as a ROOT::RNTuple, not as a tree"),
            (self.path("none.root"), GEOMETRY, "cannot be opened"),
            (self.hits, self.geometry("five.toml", five.replace("id = 5\n", "id = 5\nrole = "
                                                                "\"under-test\"\n")),
             "describes 5 sensors; a track file holds at most 4"),
            (self.hits, self.geometry("nodut.toml", no_dut), "no sensor is under test"),
            (self.hits, self.path("missing.toml"), "missing.toml"),
        ]
        for hits, geometry, words in cases:
            with self.subTest(hits=os.path.basename(hits), geometry=os.path.basename(geometry)):
                out = self.path("tracks.root")
                run = telo("reconstruct", hits, "--geometry", geometry, "--out", out)
                self.assertEqual(run.returncode, 2, run.stdout)
                lines = run.stderr.splitlines()
                self.assertEqual(len(lines), 1, run.stderr)
                self.assertTrue(lines[0].startswith("telo reconstruct: error: "), lines[0])
                self.assertIn(words, lines[0])
                self.assertFalse(os.path.exists(out))
                self.assertEqual([f for f in os.listdir(self.dir.name) if ".tmp-" in f], [])

    def test_no_tracks_and_an_output_over_the_input_are_refused(self):
        noise = self.write_hits("noise.root", column=np.array([0, 160, 20], dtype=np.int32))
        run = telo("reconstruct", noise, "--geometry", GEOMETRY, "--out", self.path("t.root"))
        self.assertEqual(run.returncode, 2)
        self.assertIn("no tracks found in", run.stderr)
        self.assertFalse(os.path.exists(self.path("t.root")))
        size = os.path.getsize(self.hits)
        run = telo("reconstruct", self.hits, "--geometry", GEOMETRY, "--out", self.hits)
        self.assertEqual(run.returncode, 2)
        self.assertIn("would replace the input", run.stderr)
        self.assertEqual(os.path.getsize(self.hits), size)


class ReconstructProgress(unittest.TestCase):
    def test_progress_bar_counts_the_crossings_on_a_terminal(self):
        with tempfile.TemporaryDirectory() as d:
            hits = os.path.join(d, "hits.root")
            geometry = os.path.join(d, "telescope.toml")
            run = telo("simulate", "--hits", hits, "--crossings", "300", "--write-geometry",
                       geometry, "--particles-per-crossing", "5")
            self.assertEqual(run.returncode, 0, run.stderr)
            master, slave = pty.openpty()
            try:
                run = subprocess.run([TELO, "reconstruct", hits, "--geometry", geometry, "--out",
                                      os.path.join(d, "tracks.root")], stdout=subprocess.PIPE,
                                     stderr=slave, text=True, timeout=120)
            finally:
                os.close(slave)
            terminal = b""
            while True:
                try:
                    chunk = os.read(master, 4096)
                except OSError:
                    break
                if not chunk:
                    break
                terminal += chunk
            os.close(master)
            self.assertEqual(run.returncode, 0)
            self.assertIn(b"reconstructing [", terminal)
            self.assertIn(b"100% (300/300)", terminal)
            self.assertNotIn("\r", run.stdout)
            self.assertIn("Bunch crossings:\t300\n", run.stdout)


class ReadmeExample(unittest.TestCase):
    def test_the_example_writes_a_table_that_reconstructs_into_one_track(self):
        with open(os.path.join(SOURCE_DIR, "README.md")) as f:
            readme = f.read()
        example = re.search(r"<!-- hits-table-example -->\n```python\n(.*?)```", readme, re.S)
        self.assertIsNotNone(example)
        with tempfile.TemporaryDirectory() as d:
            run = subprocess.run([PYTHON, "-c", example.group(1)], cwd=d, capture_output=True,
                                 text=True, timeout=60)
            self.assertEqual(run.returncode, 0, run.stderr)
            run = telo("reconstruct", os.path.join(d, "hits.root"), "--geometry", GEOMETRY,
                       "--out", os.path.join(d, "tracks.root"))
            self.assertEqual(run.returncode, 0, run.stderr)
            self.assertIn("Tracks:\t1 (with a hit of sensor 3: 1)", run.stdout)
            tracks = uproot.open(os.path.join(d, "tracks.root"))["teloTracks"]
            self.assertEqual(list(tracks["nHits"].array(library="np")), [4])
            self.assertEqual(list(tracks["fourthSensorThresh"].array(library="np")), [40])


if __name__ == "__main__":
    unittest.main()
