"""Warnings where results would be silently wrong: `telo reconstruct` with a
description that does not fit the telescope, `telo analyse` with a sensor
under test far from its alignment or a description that the data
contradict; `--strict` makes each an error that writes nothing."""

import json
import os
import re
import shutil
import subprocess
import tempfile
import unittest

BUILD_DIR = os.environ.get("TELO_BUILD_DIR", "")
TELO = os.path.join(BUILD_DIR, "apps", "telo")
NOMINAL_SHIFT = "shift = [0.0, 0.0]"

FEW_TRACKS = re.compile(
    r"^only (\d+) tracks in (\d+) bunch crossings with a hit on every telescope plane "
    r"\((\d\.\d{3}) per crossing, below 0\.5\): the description does not seem to fit the "
    r"telescope; align it with 'telo align'$")
WIDE_RESIDUALS = re.compile(
    r"^the unbiased residuals of telescope plane (\d) in ([xy]) spread (\d+) um \(RMS\), "
    r"(\d+\.\d) times the (\d+) um that the description's resolutions give \(above 1\.5\): "
    r"the tracks found are likely fakes of a misaligned telescope; align it with "
    r"'telo align'$")
CONTRADICTS = re.compile(
    r"^with the description given, the unbiased residuals of telescope plane (\d) in ([xy]) "
    r"have the mean (-?\d+) um \((-?\d+) um with the track files' own geometry\): the "
    r"description does not fit the data; align the telescope with 'telo align'$")
STRICT_SUFFIX = " (warning %s, an error with --strict); nothing was written"


def setUpModule():
    if not os.access(TELO, os.X_OK):
        raise unittest.SkipTest(f"no telo program at {TELO}")


def telo(*args):
    return subprocess.run([TELO, *args], capture_output=True, text=True, timeout=300)


def telo_ok(*args):
    run = telo(*args)
    if run.returncode != 0:
        raise AssertionError(f"telo {' '.join(args)} failed: {run.stderr}")
    return run


def warnings_on(stderr, command):
    """The texts of the warning lines of `telo COMMAND` on stderr."""
    prefix = f"telo {command}: warning: "
    return [line[len(prefix):] for line in stderr.splitlines() if line.startswith(prefix)]


def shifted(description, sensor_id, shift, path):
    """The description with the shift of one sensor replaced, written to path."""
    text = read(description)
    start = text.index(f"id = {sensor_id}\n")
    at = text.index(NOMINAL_SHIFT, start)
    with open(path, "w") as f:
        f.write(text[:at] + "shift = [%r, %r]" % shift + text[at + len(NOMINAL_SHIFT):])
    return path


def read(path, mode="r"):
    with open(path, mode) as f:
        return f.read()


def snapshot(path):
    """{relative path: bytes} of every file under path (or of path itself)."""
    if os.path.isfile(path):
        return {"": read(path, "rb")}
    files = {}
    for root, _, names in os.walk(path):
        for name in names:
            full = os.path.join(root, name)
            files[os.path.relpath(full, path)] = read(full, "rb")
    return files


class TeloWarningsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="telo-warnings-")
        # The default beam tests as hits, at one and three particles per
        # crossing, with the nominal description; that description with
        # telescope plane 2 shifted by 0.2 mm, the misaligned telescope.
        cls.hits = {}
        for particles in (1, 3):
            cls.hits[particles] = cls.path(f"hits{particles}.root")
            telo_ok("simulate", "--hits", cls.hits[particles], "--crossings", "16000",
                    "--particles-per-crossing", str(particles),
                    "--write-geometry", cls.path("nominal.toml"))
        cls.nominal = cls.path("nominal.toml")
        cls.plane_shifted = shifted(cls.nominal, 2, (0.2, 0.0), cls.path("plane2.toml"))
        cls.dut_shifted = shifted(cls.nominal, 3, (0.3, 0.0), cls.path("dut.toml"))
        # Track files: reconstructed from both hits tables, and the default
        # simulation's.
        cls.tracks = {}
        for particles in (1, 3):
            cls.tracks[particles] = cls.path(f"tracks{particles}.root")
            telo_ok("reconstruct", cls.hits[particles], "--geometry", cls.nominal,
                    "--out", cls.tracks[particles])
        cls.simulated = cls.path("simulated.root")
        telo_ok("simulate", "--out", cls.simulated)

    @classmethod
    def path(cls, name):
        return os.path.join(cls.dir, name)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def analyse(self, *args):
        out = tempfile.mkdtemp(dir=self.dir)
        run = telo("analyse", *args, "--out", out)
        self.assertEqual(run.returncode, 0, run.stderr)
        summary = json.loads(read(os.path.join(out, "summary.json")))
        return run, summary

    def test_clean_runs_do_not_warn(self):
        for particles in (1, 3):
            with self.subTest(particles=particles):
                run = telo_ok("reconstruct", self.hits[particles], "--geometry", self.nominal,
                              "--out", self.path(f"clean{particles}.root"), "--strict")
                self.assertNotIn("warning", run.stderr)
        for name, args in [("reconstructed, 1 particle", [self.tracks[1]]),
                           ("reconstructed, 3 particles", [self.tracks[3]]),
                           ("reconstructed, with the description",
                            [self.tracks[3], "--geometry", self.nominal]),
                           ("simulated", [self.simulated]),
                           ("simulated, with the description",
                            [self.simulated, "--geometry", self.nominal])]:
            with self.subTest(name):
                run, summary = self.analyse(*args)
                self.assertEqual(summary["warnings"], [])
                self.assertNotIn("warning", run.stderr)

    def test_reconstruct_with_a_misaligned_plane_warns(self):
        # At one particle per crossing, too few tracks survive to judge their
        # residuals; at three, both warnings come.
        for particles, codes in [(1, ["few-tracks"]), (3, ["few-tracks", "wide-residuals"])]:
            with self.subTest(particles=particles):
                out = self.path(f"misaligned{particles}.root")
                run = telo_ok("reconstruct", self.hits[particles], "--geometry",
                              self.plane_shifted, "--out", out)
                texts = warnings_on(run.stderr, "reconstruct")
                self.assertEqual(len(texts), len(codes), run.stderr)
                few = FEW_TRACKS.match(texts[0])
                self.assertIsNotNone(few, texts[0])
                tracks, crossings = int(few.group(1)), int(few.group(2))
                self.assertIn(f"Tracks:\t{tracks} ", run.stdout)
                found = re.search(r"Bunch crossings:\t(\d+)", run.stdout)
                self.assertLessEqual(crossings, int(found.group(1)))
                self.assertGreater(crossings, 5000)  # most crossings are through
                self.assertEqual(few.group(3), "%.3f" % (tracks / crossings))
                self.assertLess(tracks / crossings, 0.1)
                if len(codes) == 2:
                    wide = WIDE_RESIDUALS.match(texts[1])
                    self.assertIsNotNone(wide, texts[1])
                    spread, ratio, expected = map(float, wide.group(3, 4, 5))
                    self.assertGreater(ratio, 1.5)
                    self.assertAlmostEqual(spread / expected, ratio, delta=0.1)
                self.assertTrue(os.path.exists(out))  # a warning writes as usual

    def test_analyse_with_a_shifted_sensor_under_test_warns(self):
        run, summary = self.analyse(self.simulated, "--geometry", self.dut_shifted)
        mean = summary["residuals"]["x"]["meanUm"]
        self.assertLess(mean, -200)  # the true -50 um and the planted 300 um
        text = ("the residuals of the sensor under test 3 in x have the mean %.0f um, more "
                "than a third of the match radius (200 um): its efficiency is too low; align "
                "it with 'telo align'" % mean)
        self.assertEqual(summary["warnings"], [{"code": "dut-misaligned", "text": text}])
        self.assertEqual(warnings_on(run.stderr, "analyse"), [text])
        # The match radius sets the limit.
        _, wide = self.analyse(self.simulated, "--geometry", self.dut_shifted,
                               "--match-radius", "1.2")
        self.assertEqual(wide["warnings"], [])

    def test_analyse_with_a_description_the_data_contradict_warns(self):
        for name, track_file in [("simulated", self.simulated),
                                 ("reconstructed", self.tracks[3])]:
            with self.subTest(name):
                run, summary = self.analyse(track_file, "--geometry", self.plane_shifted)
                codes = [w["code"] for w in summary["warnings"]]
                self.assertEqual(codes, ["geometry-contradicts-data"])
                text = summary["warnings"][0]["text"]
                self.assertEqual(warnings_on(run.stderr, "analyse"), [text])
                m = CONTRADICTS.match(text)
                self.assertIsNotNone(m, text)
                # Plane 1's residual from the line through planes 2 and 4
                # (z 50 and 150) moves by 1.5 times plane 2's shift.
                self.assertEqual(m.group(1, 2), ("1", "x"))
                self.assertAlmostEqual(int(m.group(3)) - int(m.group(4)), 300, delta=1)

    def test_campaign_warns_about_each_run_whose_sensor_under_test_is_shifted(self):
        # The same hits reconstructed with the sensor under test shifted by
        # 0.12 mm: within the search window, beyond a third of the radius.
        shifted_tracks = self.path("dut-shifted-tracks.root")
        telo_ok("reconstruct", self.hits[3], "--geometry",
                shifted(self.nominal, 3, (0.12, 0.0), self.path("dut012.toml")),
                "--out", shifted_tracks)
        _, analysed = self.analyse(shifted_tracks)
        out = self.path("campaign-warnings")
        run = telo_ok("campaign", self.tracks[3], shifted_tracks, "--out", out, "--threads", "1")
        summary = json.loads(read(os.path.join(out, "summary.json")))
        texts = warnings_on(run.stderr, "campaign")
        self.assertEqual([w["text"] for w in summary["warnings"]], texts)
        self.assertEqual([w["code"] for w in summary["warnings"]], ["dut-misaligned"])
        m = re.fullmatch(r"run (\S+): the residuals of the sensor under test 3 in x have the mean "
                         r"(-?\d+) um, more than a third of the match radius \(200 um\): its "
                         r"efficiency is too low; align it with 'telo align'", texts[0])
        self.assertIsNotNone(m, texts[0])
        self.assertEqual(m.group(1), shifted_tracks)
        # The run's mean from its residuals in 5 um bins, as analyse's.
        mean = summary["runs"][1]["residualMeanUm"]["x"]
        self.assertEqual(int(m.group(2)), round(mean))
        self.assertAlmostEqual(mean, analysed["residuals"]["x"]["meanUm"], delta=1.5)
        # The clean run: the simulation's own 50 um misalignment, no warning.
        _, clean = self.analyse(self.tracks[3])
        self.assertAlmostEqual(summary["runs"][0]["residualMeanUm"]["x"],
                               clean["residuals"]["x"]["meanUm"], delta=1.5)
        # Under --strict, an error that writes nothing.
        strict = self.path("campaign-strict")
        run = telo("campaign", self.tracks[3], shifted_tracks, "--out", strict, "--threads", "1",
                   "--strict")
        self.assertEqual(run.returncode, 2)
        self.assertTrue(run.stderr.endswith(STRICT_SUFFIX % "dut-misaligned" + "\n"), run.stderr)
        self.assertFalse(os.path.exists(strict))

    def test_strict_makes_a_warning_an_error_that_writes_nothing(self):
        old = self.path("old-tracks.root")
        shutil.copy(self.tracks[1], old)
        before = snapshot(old)
        pictures = self.path("strict-pictures")
        run = telo("reconstruct", self.hits[1], "--geometry", self.plane_shifted, "--out", old,
                   "--pictures", pictures, "--strict")
        self.assertEqual(run.returncode, 2)
        self.assertEqual(run.stdout, "")
        lines = run.stderr.splitlines()
        self.assertEqual(len(lines), 1, run.stderr)
        prefix = "telo reconstruct: error: "
        self.assertTrue(lines[0].startswith(prefix), lines[0])
        self.assertTrue(lines[0].endswith(STRICT_SUFFIX % "few-tracks"), lines[0])
        self.assertIsNotNone(FEW_TRACKS.match(
            lines[0][len(prefix):-len(STRICT_SUFFIX % "few-tracks")]))
        self.assertEqual(snapshot(old), before)
        self.assertFalse(os.path.exists(pictures))

        out = tempfile.mkdtemp(dir=self.dir)
        telo_ok("analyse", self.simulated, "--out", out)
        before = snapshot(out)
        _, summary = self.analyse(self.simulated, "--geometry", self.dut_shifted)
        text = summary["warnings"][0]["text"]
        run = telo("analyse", self.simulated, "--geometry", self.dut_shifted, "--out", out,
                   "--strict")
        self.assertEqual(run.returncode, 2)
        self.assertEqual(run.stderr,
                         "telo analyse: error: " + text + STRICT_SUFFIX % "dut-misaligned" + "\n")
        self.assertEqual(snapshot(out), before)
        fresh = self.path("strict-analysis")
        self.assertEqual(telo("analyse", self.simulated, "--geometry", self.dut_shifted,
                              "--out", fresh, "--strict").returncode, 2)
        self.assertFalse(os.path.exists(fresh))


if __name__ == "__main__":
    unittest.main()
