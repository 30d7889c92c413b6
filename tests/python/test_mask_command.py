"""telo mask as a command: noisy pixels planted into a simulated run bias the
efficiency of the sensor under test, are found exactly, and once masked the
efficiency of every threshold agrees with the simulation's truth again; bad
input is refused with one line and nothing written."""

import csv
import json
import os
import subprocess
import sys
import tempfile
import tomllib
import unittest

import numpy as np
import uproot

BUILD_DIR = os.environ.get("TELO_BUILD_DIR", "")
SOURCE_DIR = os.environ.get(
    "TELO_SOURCE_DIR", os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
TELO = os.path.join(BUILD_DIR, "apps", "telo")
GEOMETRY = os.path.join(SOURCE_DIR, "examples", "telescope.toml")

CROSSINGS = 16384  # two rounds of the thresholds' blocks
# Always-firing pixels: twelve of the sensor under test (3) along a diagonal
# through the beam, one of them on the first row above the dead band, and
# three of a telescope plane (2).
NOISY = {3: [(20 + 11 * i, 30 + 9 * i) for i in range(12)],
         2: [(40, 50), (90, 10), (120, 130)]}


def setUpModule():
    if not os.access(TELO, os.X_OK):
        raise unittest.SkipTest(f"no telo program at {TELO}")


def telo(*args):
    return subprocess.run([TELO, *args], capture_output=True, text=True, timeout=300)


def with_noisy_pixels(source, target):
    """Copies the hits table source into target with every pixel of NOISY
    firing in every bunch crossing (once, where the crossing has it already),
    each hit with its crossing's threshold and as noise (particle -1)."""
    hits = uproot.open(source)["teloHits"].arrays(library="np")
    bx = hits["bx"]
    starts = np.flatnonzero(np.r_[True, bx[1:] != bx[:-1]])
    ends = np.r_[starts[1:], len(bx)]
    planted = [(sensor, c, r) for sensor, pixels in NOISY.items() for c, r in pixels]
    parts = {name: [] for name in hits}
    for start, end in zip(starts, ends):
        fired = set(zip(hits["sensor"][start:end].tolist(), hits["column"][start:end].tolist(),
                        hits["row"][start:end].tolist()))
        extra = [p for p in planted if p not in fired]
        for name in hits:
            parts[name].append(hits[name][start:end])
        added = {"bx": [bx[start]] * len(extra), "sensor": [p[0] for p in extra],
                 "column": [p[1] for p in extra], "row": [p[2] for p in extra],
                 "threshold": [hits["threshold"][start]] * len(extra),
                 "particle": [-1] * len(extra)}
        if "charge" in hits:  # a noisy pixel's charge: a few thousand electrons
            added["charge"] = [4000.0] * len(extra)
        for name in hits:
            parts[name].append(np.array(added[name], dtype=hits[name].dtype))
    table = {name: np.concatenate(p) for name, p in parts.items()}
    with uproot.recreate(target) as f:
        f.mktree("teloHits", {name: a.dtype for name, a in table.items()}).extend(table)
    return len(starts)


class MaskingNoisyPixels(unittest.TestCase):
    """One simulated run of the default telescope with noisy pixels planted."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory()
        cls.hits = cls.path("hits.root")
        cls.geometry = cls.path("geom.toml")
        run = telo("simulate", "--hits", cls.hits, "--crossings", str(CROSSINGS),
                   "--write-geometry", cls.geometry)
        assert run.returncode == 0, run.stderr
        with open(cls.hits + ".truth.json") as f:
            cls.truth = {t["threshold"]: t for t in json.load(f)["thresholds"]}
        cls.noisy = cls.path("noisy.root")
        cls.crossings = with_noisy_pixels(cls.hits, cls.noisy)

    @classmethod
    def tearDownClass(cls):
        cls.dir.cleanup()

    @classmethod
    def path(cls, name):
        return os.path.join(cls.dir.name, name)

    def efficiency_rows(self, hits, geometry, name):
        """Reconstructs hits with geometry, analyses the tracks and returns
        the rows of efficiency.csv."""
        tracks = self.path(name + "-tracks.root")
        run = telo("reconstruct", hits, "--geometry", geometry, "--out", tracks)
        self.assertEqual(run.returncode, 0, run.stderr)
        run = telo("analyse", tracks, "--out", self.path(name + "-analysis"))
        self.assertEqual(run.returncode, 0, run.stderr)
        with open(self.path(name + "-analysis/efficiency.csv")) as f:
            return list(csv.DictReader(f))

    def true_efficiency(self, row):
        """The simulation's efficiency of a row's threshold and pixels: the
        fired over the crossed of the particles through every plane."""
        t = self.truth[int(row["threshold"])]
        variants = ["shaper", "sampler"] if row["pixels"] == "all" else [row["pixels"]]
        return (sum(t[v + "Fired"] for v in variants) /
                sum(t[v + "Crossings"] for v in variants))

    def mask(self, geometry, out, *options):
        run = telo("mask", self.noisy, "--geometry", geometry, "--out", out, *options)
        self.assertEqual(run.returncode, 0, run.stderr)
        return run.stdout

    def test_noisy_pixels_raise_the_efficiency_at_the_highest_threshold(self):
        rows = self.efficiency_rows(self.noisy, self.geometry, "noisy")
        top = [r for r in rows if r["threshold"] == "70" and r["pixels"] == "all"][0]
        truth = self.true_efficiency(top)
        self.assertGreater(float(top["low"]), truth)
        self.assertGreater(float(top["efficiency"]), truth + 0.03)

    def test_finds_exactly_the_planted_pixels_and_masking_them_restores_the_truth(self):
        masked = self.path("masked.toml")
        report = self.mask(self.geometry, masked)
        lines = report.splitlines()
        self.assertEqual(lines[0], f"Bunch crossings:\t{self.crossings}")
        for sensor in (1, 4):
            self.assertIn(f"Sensor {sensor}:\t0 noisy pixels (0 already masked)", lines)
        for sensor, pixels in NOISY.items():
            self.assertIn(f"Sensor {sensor}:\t{len(pixels)} noisy pixels (0 already masked)", lines)
            for c, r in pixels:
                self.assertTrue(any(l.startswith(f"  column {c}, row {r}:\t{self.crossings} "
                                                 "crossings (100.00 %)") for l in lines), (c, r))
        self.assertEqual(lines[-2:], ["Files written:", f"  {masked}"])

        with open(self.geometry, "rb") as f:
            before = tomllib.load(f)
        with open(masked, "rb") as f:
            after = tomllib.load(f)
        self.assertEqual(after["sensor"], before["sensor"])
        self.assertEqual(after["misalignment"], before["misalignment"])
        self.assertEqual(after["mask"], [{"sensor": s, "pixels": [list(p) for p in sorted(NOISY[s])]}
                                         for s in (2, 3)])

        for row in self.efficiency_rows(self.noisy, masked, "masked"):
            truth = self.true_efficiency(row)
            self.assertTrue(float(row["low"]) <= truth <= float(row["high"]),
                            (row["threshold"], row["pixels"], row["low"], row["high"], truth))

    def test_pixels_masked_already_are_reported_and_the_masks_merged(self):
        geometry = self.path("premasked.toml")
        with open(self.geometry) as f, open(geometry, "w") as g:
            g.write(f.read() + "\n[[mask]]\nsensor = 3\npixels = [[20, 30], [5, 5]]\n"
                    "columns = [160]\n")
        masked = self.path("premasked-out.toml")
        report = self.mask(geometry, masked)
        self.assertIn("Sensor 3:\t12 noisy pixels (1 already masked)", report.splitlines())
        line = [l for l in report.splitlines() if l.startswith("  column 20, row 30:\t")]
        self.assertEqual(len(line), 1)
        self.assertTrue(line[0].endswith(", already masked"), line[0])
        with open(masked, "rb") as f:
            masks = tomllib.load(f)["mask"]
        self.assertEqual(masks, [
            {"sensor": 3, "pixels": [[20, 30], [5, 5]], "columns": [160]},
            {"sensor": 2, "pixels": [list(p) for p in sorted(NOISY[2])]},
            {"sensor": 3, "pixels": [list(p) for p in sorted(NOISY[3])[1:]]}])

    def test_the_cuts_are_options(self):
        # The always-firing pixels pass a frequency of 1 and as many firings
        # as there are crossings; one firing more, or a ratio to their
        # neighbourhood above their firings, and nothing is noisy.
        for option, value, found in (("--min-frequency", "1", 12),
                                     ("--min-firings", str(self.crossings), 12),
                                     ("--min-firings", str(self.crossings + 1), 0),
                                     ("--min-ratio", str(self.crossings + 1), 0)):
            with self.subTest(option=option, value=value):
                out = self.path("cut.toml")
                report = self.mask(self.geometry, out, option, value)
                self.assertIn(f"Sensor 3:\t{found} noisy pixels (0 already masked)",
                              report.splitlines())
                with open(out, "rb") as f:
                    self.assertEqual(len(tomllib.load(f).get("mask", [])), 2 if found else 0)


class MaskRefusesBadInput(unittest.TestCase):
    """Each refusal is one line on stderr and exit code 2, and nothing is
    written: the folder holds what it held before, byte for byte."""

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.hits = self.write("hits.csv", "bx,sensor,column,row\n0,1,5,5\n0,3,6,6\n")
        with open(GEOMETRY) as f:
            self.geometry = self.write("geom.toml", f.read())

    def tearDown(self):
        self.dir.cleanup()

    def path(self, name):
        return os.path.join(self.dir.name, name)

    def write(self, name, text):
        with open(self.path(name), "w") as f:
            f.write(text)
        return self.path(name)

    def contents(self):
        files = {}
        for name in sorted(os.listdir(self.dir.name)):
            with open(self.path(name), "rb") as f:
                files[name] = f.read()
        return files

    def test_each_refusal(self):
        out = self.path("out.toml")
        with open(GEOMETRY) as f:
            described = f.read()

        def with_mask(name, text):
            return self.write(name, described + "\n[[mask]]\n" + text)

        everything = ", ".join(str(c) for c in range(168))
        cases = [
            ("a negative charge",
             [self.write("neg.csv", "bx,sensor,column,row,charge\n0,1,5,5,-1\n"),
              "--geometry", self.geometry, "--out", out],
             f"hits file '{self.path('neg.csv')}', line 2: charge -1 is negative; nothing read."),
            ("an infinite charge",
             [self.write("inf.csv", "bx,sensor,column,row,charge\n0,1,5,5,inf\n"),
              "--geometry", self.geometry, "--out", out],
             f"hits file '{self.path('inf.csv')}', line 2: charge inf is not a finite number; "
             "nothing read."),
            ("a charge that is not a number, in the second table",
             [self.hits, self.write("nan.csv", "bx,sensor,column,row,charge\n0,1,5,5,nan\n"),
              "--geometry", self.geometry, "--out", out],
             f"hits file '{self.path('nan.csv')}', line 2: charge nan is not a finite number; "
             "nothing read."),
            ("a masked pixel outside the matrix",
             [self.hits, "--geometry", with_mask("outside.toml", "sensor = 3\npixels = [[168, 0]]\n"),
              "--out", out],
             f"telescope description '{self.path('outside.toml')}', mask table 1, key 'pixels': "
             "pixel [168, 0] is outside the 168 x 168 pixel matrix."),
            ("a mask of an unknown sensor",
             [self.hits, "--geometry", with_mask("unknown.toml", "sensor = 9\npixels = [[1, 1]]\n"),
              "--out", out],
             f"telescope description '{self.path('unknown.toml')}', mask table 1, key 'sensor': "
             "sensor id 9 is not described"),
            ("masks hiding every pixel",
             [self.hits, "--geometry",
              with_mask("every.toml", f"sensor = 2\ncolumns = [{everything}]\n"), "--out", out],
             f"telescope description '{self.path('every.toml')}', mask table 1: the masks of "
             "sensor 2 hide every one of its pixels"),
            ("the output is the description",
             [self.hits, "--geometry", self.geometry, "--out", self.geometry],
             f"the masked description {self.geometry} would replace the input telescope "
             f"description {self.geometry}; nothing was written (see 'telo mask --help')"),
            ("the output is a hits table, spelled otherwise",
             [self.hits, "--geometry", self.geometry, "--out",
              os.path.join(self.dir.name, ".", "hits.csv")],
             f"the masked description {os.path.join(self.dir.name, '.', 'hits.csv')} would "
             f"replace the input hits table {self.hits}; nothing was written "
             "(see 'telo mask --help')"),
        ]
        for option, value, allowed in (
                ("--min-frequency", "0", "a number above 0 and at most 1"),
                ("--min-frequency", "1.5", "a number above 0 and at most 1"),
                ("--min-frequency", "nan", "a number above 0 and at most 1"),
                ("--min-ratio", "0.5", "a number from 1 to 1e+06"),
                ("--neighbourhood", "0", "a whole number from 1 to 20"),
                ("--neighbourhood", "2.5", "a whole number from 1 to 20"),
                ("--min-firings", "0", "a whole number from 1 to 1000000000")):
            cases.append((f"{option} {value}",
                          [self.hits, "--geometry", self.geometry, "--out", out, option, value],
                          f"{option}: Value {value} is not {allowed} (see 'telo mask --help')"))
        for what, args, message in cases:
            with self.subTest(what):
                before = self.contents()
                run = telo("mask", *args)
                self.assertEqual(run.returncode, 2, run.stdout)
                self.assertEqual(run.stderr, f"telo mask: error: {message}\n")
                self.assertEqual(run.stdout, "")
                self.assertEqual(self.contents(), before)


if __name__ == "__main__":
    unittest.main()
