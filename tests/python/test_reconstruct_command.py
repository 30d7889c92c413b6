"""telo reconstruct as a command: the refusals of bad input, its progress
bar, and the README's example of writing a hits table."""

import os
import re
import struct
import subprocess
import sys
import tempfile
import unittest

import numpy as np
import uproot

from terminal import run_on_terminal

BUILD_DIR = os.environ.get("TELO_BUILD_DIR", "")
SOURCE_DIR = os.environ.get(
    "TELO_SOURCE_DIR", os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
PYTHON = os.environ.get("TELO_PYTHON", sys.executable)
TELO = os.path.join(BUILD_DIR, "apps", "telo")
GEOMETRY = os.path.join(SOURCE_DIR, "examples", "telescope.toml")


def setUpModule():
    if not os.access(TELO, os.X_OK):
        raise unittest.SkipTest(f"no telo program at {TELO}")


def telo(*args):
    return subprocess.run([TELO, *args], capture_output=True, text=True, timeout=120)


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
        no_dut = "".join(f"[[sensor]]\nid = {i}\nz = {10.0 * i}\n" for i in range(1, 5))
        cases = [  # hits, geometry, words the message holds
            (self.write_hits("unknown.root", sensor=np.array([1, 2, 7], dtype=np.uint32)),
             GEOMETRY, "entry 2: unknown sensor id 7"),
            (self.write_hits("pixel.root", row=np.array([103, 168, 103], dtype=np.int32)),
             GEOMETRY, "entry 1: row 168 is outside the pixel matrix 0-167"),
            (self.write_hits("branch.root", row=None), GEOMETRY, "has no branch \"row\""),
            (self.write_hits("type.root", column=np.array([99.0, 64.0, 99.0])),
             GEOMETRY, "holds Double_t values"),
            (self.truncated(), GEOMETRY, "truncated.root"),
            (self.write_rntuple(), GEOMETRY, "holds \"teloHits\" as a ROOT::RNTuple, not as a tree"),
            (self.path("none.root"), GEOMETRY, "cannot be opened"),
            # A sensor of a smaller type: its own matrix bounds its pixels.
            (self.write_hits("small.root"), self.geometry(
                "small.toml", "[[type]]\nname = \"small\"\ncolumns = 80\nrows = 120\n"
                "pitch = [0.05, 0.05]\nthickness = 0.2\n" + no_dut.replace(
                    "id = 4\n", "id = 4\ntype = \"small\"\n").replace(
                    "id = 3\n", "id = 3\nrole = \"under-test\"\n")),
             "entry 2: column 99 is outside its sensor's pixel matrix (columns 0-79)"),
            (self.hits, self.geometry("nodut.toml", no_dut), "no sensor is under test"),
            (self.hits, self.geometry("twodut.toml", no_dut.replace(
                "id = 3\n", "id = 3\nrole = \"under-test\"\n").replace(
                "id = 4\n", "id = 4\nrole = \"under-test\"\n")),
             "the telescope needs at least three planes besides the sensors under test, not 2."),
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


class ReconstructRefusesDamagedClassRecords(unittest.TestCase):
    """A hits table with one byte changed in the class records that ROOT
    reads (uproot leaves them uncompressed) is refused in one line, with no
    track file written, or read as it was, giving a sound track file."""

    def test_each_changed_byte_is_refused_or_gives_a_sound_track_file(self):
        with tempfile.TemporaryDirectory() as d:
            simulated = os.path.join(d, "simulated.root")
            run = telo("simulate", "--hits", simulated, "--crossings", "300")
            self.assertEqual(run.returncode, 0, run.stderr)
            hits = uproot.open(simulated)["teloHits"].arrays(library="np")
            valid = os.path.join(d, "valid.root")
            with uproot.recreate(valid) as f:
                f.mktree("teloHits", {k: v.dtype for k, v in hits.items()}).extend(hits)
            content = open(valid, "rb").read()
            info, info_bytes = struct.unpack(">ii", content[37:45])  # the small header's
            members = content.find(b"TObjArray", info)
            self.assertTrue(info < members < info + info_bytes - 48)
            changed_path = os.path.join(d, "changed.root")
            out = os.path.join(d, "tracks.root")
            crashes = 0
            for at in range(members + 8, members + 36):
                with self.subTest(byte=at - info):
                    changed = bytearray(content)
                    changed[at] ^= 0xFF
                    with open(changed_path, "wb") as f:
                        f.write(changed)
                    run = telo("reconstruct", changed_path, "--geometry", GEOMETRY, "--out", out)
                    if run.returncode == 0:
                        check = telo("check", out)
                        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
                        os.remove(out)
                        continue
                    self.assertEqual(run.returncode, 2, run.stderr)
                    lines = run.stderr.splitlines()
                    self.assertEqual(len(lines), 1, run.stderr)
                    self.assertTrue(lines[0].startswith(
                        "telo reconstruct: error: hits file '"
                        + changed_path + "' "), lines[0])
                    crashes += "ROOT's reader crashed on it" in lines[0]
                    self.assertFalse(os.path.exists(out))
                    self.assertEqual([f for f in os.listdir(d) if ".tmp-" in f], [])
            self.assertGreater(crashes, 0, "no change made ROOT's reader crash")


class ReconstructProgress(unittest.TestCase):
    def test_progress_bar_counts_the_crossings_on_a_terminal(self):
        with tempfile.TemporaryDirectory() as d:
            hits = os.path.join(d, "hits.root")
            geometry = os.path.join(d, "telescope.toml")
            run = telo("simulate", "--hits", hits, "--crossings", "300", "--write-geometry",
                       geometry, "--particles-per-crossing", "5")
            self.assertEqual(run.returncode, 0, run.stderr)
            run, terminal = run_on_terminal([TELO, "reconstruct", hits, "--geometry", geometry,
                                             "--out", os.path.join(d, "tracks.root")])
            self.assertEqual(run.returncode, 0)
            self.assertIn(b"reconstructing [", terminal)
            self.assertIn(b"100% (300/300)", terminal)
            self.assertRegex(terminal, rb"reading hits \[#{40}\] 100% \((\d+)/\1\)")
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


class ReconstructBusyCrossing(unittest.TestCase):
    def test_a_crossing_above_the_hit_limit_is_skipped_and_reported(self):
        # Crossing 1 holds 100000 hits on random pixels between two crossings
        # of one particle each (the README's example particle).
        rng = np.random.default_rng(4)
        busy = 100000
        particle = [(1, 99, 103), (2, 64, 103), (3, 68, 64), (4, 99, 103)]
        bx = [0] * 4 + [1] * busy + [2] * 4
        sensor = [s for s, _, _ in particle] + list(rng.integers(1, 5, busy)) + \
            [s for s, _, _ in particle]
        column = [c for _, c, _ in particle] + list(rng.integers(0, 168, busy)) + \
            [c for _, c, _ in particle]
        row = [r for _, _, r in particle] + list(rng.integers(0, 168, busy)) + \
            [r for _, _, r in particle]
        with tempfile.TemporaryDirectory() as d:
            hits = os.path.join(d, "hits.csv")
            with open(hits, "w") as f:
                f.write("bx,sensor,column,row\n")
                f.writelines(f"{b},{s},{c},{r}\n" for b, s, c, r in zip(bx, sensor, column, row))
            out = os.path.join(d, "tracks.root")
            # The particle's hit of the sensor under test lies beyond the
            # default window of this description: the wider window keeps it.
            run = telo("reconstruct", hits, "--geometry", GEOMETRY, "--out", out,
                       "--search-window", "0.5")
            self.assertEqual(run.returncode, 0, run.stderr)
            self.assertIn("Bunch crossings:\t3\n"
                          "Crossings skipped:\t1 skipped with more than 4000 hits "
                          "(100000 hits; see --max-crossing-hits)\n", run.stdout)
            self.assertIn("Tracks:\t2 (with a hit of sensor 3: 2)\n", run.stdout)
            # Above the limit only: the limit raised, the crossing is searched.
            run = telo("reconstruct", hits, "--geometry", GEOMETRY, "--out", out,
                       "--max-crossing-hits", "4")
            self.assertEqual(run.returncode, 0, run.stderr)
            self.assertIn("Crossings skipped:\t1 skipped with more than 4 hits", run.stdout)
            run = telo("reconstruct", hits, "--geometry", GEOMETRY, "--out", out,
                       "--max-crossing-hits", "0")
            self.assertEqual(run.returncode, 2)
            self.assertEqual(run.stderr.count("\n"), 1, run.stderr)
            self.assertIn("--max-crossing-hits", run.stderr)


class ReconstructClusterOptions(unittest.TestCase):
    """--neighbours chooses which pixels touch; --eta moves the positions of
    two-pixel clusters by the run's own charge sharing."""

    def test_corner_neighbours_join_a_cluster_only_with_eight_neighbours(self):
        # The README's particle; the sensor under test (3) also fires the
        # pixel diagonally next to its own.
        particle = [(1, 99, 103), (2, 64, 103), (3, 68, 64), (4, 99, 103)]
        with tempfile.TemporaryDirectory() as d:
            hits = os.path.join(d, "hits.csv")
            with open(hits, "w") as f:
                f.write("bx,sensor,column,row\n")
                for s, c, r in particle:
                    f.write(f"0,{s},{c},{r}\n")
                f.write("0,3,69,65\n")
            out = os.path.join(d, "tracks.root")
            for neighbours, left in (("8", 0), ("4", 1)):
                with self.subTest(neighbours=neighbours):
                    run = telo("reconstruct", hits, "--geometry", GEOMETRY, "--out", out,
                               "--neighbours", neighbours, "--search-window", "0.5")
                    self.assertEqual(run.returncode, 0, run.stderr)
                    self.assertIn("Tracks:\t1 (with a hit of sensor 3: 1)\n"
                                  f"Hits left over:\t{left}\n", run.stdout)
            run = telo("reconstruct", hits, "--geometry", GEOMETRY, "--out", out,
                       "--neighbours", "6")
            self.assertEqual((run.returncode, run.stderr),
                             (2, "telo reconstruct: error: --neighbours: 6 not in {4,8} "
                                 "(see 'telo reconstruct --help')\n"))

    def test_eta_moves_two_pixel_positions_and_keeps_the_tracks(self):
        with tempfile.TemporaryDirectory() as d:
            hits = os.path.join(d, "hits.root")
            geometry = os.path.join(d, "g.toml")
            run = telo("simulate", "--hits", hits, "--crossings", "3000", "--seed", "11",
                       "--write-geometry", geometry)
            self.assertEqual(run.returncode, 0, run.stderr)
            physX = {}
            for eta in (False, True):
                out = os.path.join(d, f"tracks-{eta}.root")
                run = telo("reconstruct", hits, "--geometry", geometry, "--out", out,
                           *(["--eta"] if eta else []))
                self.assertEqual(run.returncode, 0, run.stderr)
                physX[eta] = uproot.open(out)["teloTracks"]["physX"].array(library="np")
            self.assertEqual(len(physX[False]), len(physX[True]))
            moved = sum(not np.array_equal(a, b) for a, b in zip(physX[False], physX[True]))
            self.assertGreater(moved, len(physX[False]) // 4)


if __name__ == "__main__":
    unittest.main()
