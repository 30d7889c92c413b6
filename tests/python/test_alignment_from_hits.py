"""`telo align HITS`: from a hits table of a telescope misaligned by up to a
millimetre and 50 mrad to its aligned description in one command, checked
against the truth in the frame that the fixed planes define, on Telo's own
simulation and on hits of an independent generator written here."""

import csv
import json
import math
import os
import re
import subprocess
import tempfile
import tomllib
import unittest

import numpy as np
import uproot

BUILD_DIR = os.environ.get("TELO_BUILD_DIR", "")
TELO = os.path.join(BUILD_DIR, "apps", "telo")

NOMINAL = """
[[sensor]]
id = 1
z = 0.0

[[sensor]]
id = 2
z = 50.0
angle = 90.0

[[sensor]]
id = 3
z = 100.0
angle = 180.0
role = "under-test"

[[sensor]]
id = 4
z = 150.0
"""
# Every plane off, the fixed ones and the sensor under test included:
# (id, shift x, shift y in mm, turn in mrad).
MISALIGNMENT = ((1, 0.4, -0.7, 30.0), (2, -0.9, 0.6, -50.0), (3, 0.8, 0.95, 45.0),
                (4, -0.5, -1.0, -20.0))

STEP = re.compile(
    r"Step (\d+), (?:(prealignment): \d+ crossings, \d+ sensors moved"
    r"|(wide cuts|tight cuts)(?: on (\d+) of (\d+) crossings)?: (\d+) tracks found, (\d+) kept, "
    r"(\d+) with the sensor under test)"
    r", largest shift \d+\.\d\d um \(sensor \d+\), largest turn \d+\.\d\d\d mrad \(sensor \d+\)"
    r"(?:, largest z change \d+\.\d um)?")
Z_WARNING = re.compile(
    r"telo align: warning: the z of sensor (\d+) is not aligned: the tracks' slopes spread by "
    r"(\d+\.\d\d\d) mrad, which measures it only to \+- (\d+\.\d) um \(at most 50\.0 um is "
    r"applied\)")
Z_FOUND = re.compile(r"  sensor (\d+): z found at (-?\d+\.\d) um against the description, "
                     r"last step -?\d+\.\d um \+- (\d+\.\d) um")


def setUpModule():
    if not os.access(TELO, os.X_OK):
        raise unittest.SkipTest(f"no telo program at {TELO}")


def telo(*args):
    return subprocess.run([TELO, *args], capture_output=True, text=True, timeout=300)


def misalignment_tables(rows):
    """[[misalignment]] tables of (id, x, y in mm, turn in rad, z in mm; a z
    of 0 left out, as telo simulate takes no z)."""
    return "".join(f"\n[[misalignment]]\nid = {i}\nshift = [{x!r}, {y!r}]\n"
                   f"angle = {math.degrees(phi)!r}\n" + (f"z = {z!r}\n" if z else "")
                   for i, x, y, phi, z in rows)


def geometry_of(path):
    """{id: (x, y, phi, z)} of a description, its misalignments added (mm, rad)."""
    with open(path, "rb") as f:
        d = tomllib.load(f)
    out = {s["id"]: [*s.get("shift", [0.0, 0.0]), math.radians(s.get("angle", 0.0)), s["z"]]
           for s in d["sensor"]}
    for m in d.get("misalignment", []):
        g = out[m["id"]]
        g[0] += m.get("shift", [0.0, 0.0])[0]
        g[1] += m.get("shift", [0.0, 0.0])[1]
        g[2] += math.radians(m.get("angle", 0.0))
        g[3] += m.get("z", 0.0)
    return out


def against_truth(found, truth, fixed):
    """{id: (dx, dy in um, dphi in mrad, dz in um)} of every plane that is not
    fixed: found less the truth carried into the frame of the fixed planes.
    Tracks see no turn and shift of the whole telescope, no shift growing
    with z (shear) and, for beams near the axis, no turn growing with z
    (twist): the turn and offset linear in z through the two fixed planes are
    taken from their found geometry and applied to the truth first. A sensor
    turned by phi maps local to global by (x cos + y sin, -x sin + y cos), so
    the telescope turned by a takes a shift s to that of s by a."""
    a, b = fixed
    za, zb = truth[a][3], truth[b][3]

    def along(va, vb, z):
        return va + (vb - va) * (z - za) / (zb - za)

    def turned(x, y, angle):
        return (x * math.cos(angle) + y * math.sin(angle),
                -x * math.sin(angle) + y * math.cos(angle))

    turn = {f: found[f][2] - truth[f][2] for f in fixed}
    offset = {}
    for f in fixed:
        tx, ty = turned(truth[f][0], truth[f][1], turn[f])
        offset[f] = (found[f][0] - tx, found[f][1] - ty)
    result = {}
    for i, (x, y, phi, z) in truth.items():
        if i in fixed:
            continue
        angle = along(turn[a], turn[b], z)
        tx, ty = turned(x, y, angle)
        ex = tx + along(offset[a][0], offset[b][0], z)
        ey = ty + along(offset[a][1], offset[b][1], z)
        result[i] = ((found[i][0] - ex) * 1e3, (found[i][1] - ey) * 1e3,
                     (found[i][2] - phi - angle) * 1e3, (found[i][3] - z) * 1e3)
    return result


class Precision:
    def assert_within(self, errors, shift_um=1.0, turn_mrad=0.1):
        for i, (dx, dy, dphi, _) in errors.items():
            with self.subTest(sensor=i):
                self.assertLess(abs(dx), shift_um)
                self.assertLess(abs(dy), shift_um)
                self.assertLess(abs(dphi), turn_mrad)


class FromTelosSimulation(unittest.TestCase, Precision):
    """20000 crossings of 3 particles with noise of 1e-4 on the four-sensor
    telescope misaligned by MISALIGNMENT, aligned from the nominal description."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory()
        cls.nominal = cls.path("nominal.toml")
        cls.truth = cls.path("truth.toml")
        with open(cls.nominal, "w") as f:
            f.write(NOMINAL)
        with open(cls.truth, "w") as f:
            f.write(NOMINAL + misalignment_tables(
                [(i, x, y, phi * 1e-3, 0.0) for i, x, y, phi in MISALIGNMENT]))
        cls.hits = cls.path("hits.root")
        run = telo("simulate", "--geometry", cls.truth, "--hits", cls.hits, "--crossings", "20000",
                   "--particles-per-crossing", "3", "--noise", "1e-4", "--seed", "11")
        assert run.returncode == 0, run.stderr
        cls.aligned = cls.path("aligned.toml")
        cls.alignment = telo("align", cls.hits, "--geometry", cls.nominal, "--out", cls.aligned)

    @classmethod
    def tearDownClass(cls):
        cls.dir.cleanup()

    @classmethod
    def path(cls, name):
        return os.path.join(cls.dir.name, name)

    def test_finds_every_plane_within_a_micrometre_and_a_tenth_of_a_milliradian(self):
        self.assertEqual(self.alignment.returncode, 0, self.alignment.stderr)
        self.assertEqual(self.alignment.stderr, "")
        errors = against_truth(geometry_of(self.aligned), geometry_of(self.truth), (1, 4))
        self.assertEqual(sorted(errors), [2, 3])
        self.assert_within(errors)

    def test_prints_one_line_per_step_in_stage_order(self):
        lines = self.alignment.stdout.splitlines()
        self.assertRegex(lines[0], r"^Alignment of \d+ hits, fixed sensors 1 4:$")
        steps = [STEP.fullmatch(line) for line in lines[1:] if line.startswith("Step ")]
        self.assertTrue(all(steps), lines)
        self.assertEqual([int(m.group(1)) for m in steps], list(range(len(steps))))
        kinds = [m.group(2) or m.group(3) for m in steps]
        stages = ["prealignment", "wide cuts", "tight cuts"]
        self.assertEqual(sorted(set(kinds), key=stages.index), stages)
        self.assertEqual(kinds, sorted(kinds, key=stages.index))
        # The rounds on a sample of the first 5000 crossings settle first,
        # then those on all of them.
        crossings = int(re.search(r"\nStep 0, prealignment: (\d+) crossings", self.alignment.stdout)
                        .group(1))
        self.assertEqual(crossings, 5000)
        sampled = [m.group(4) is not None for m in steps[1:]]
        self.assertEqual(sampled, sorted(sampled, reverse=True))
        self.assertTrue(sampled[0] and not sampled[-1], lines)
        for m in steps[1:]:
            if m.group(4):
                self.assertEqual((m.group(4), m.group(5)), ("5000", "20000"))
            found, kept, under_test = int(m.group(6)), int(m.group(7)), int(m.group(8))
            self.assertLessEqual(kept, found)
            self.assertLess(under_test, kept)
            self.assertGreater(under_test, 1000)
        self.assertIn(f"Converged after {len(steps) - 1} steps; found against the description:",
                      lines)

    def test_reconstruct_and_analyse_with_its_result_give_the_true_efficiency(self):
        tracks = self.path("tracks.root")
        run = telo("reconstruct", self.hits, "--geometry", self.aligned, "--out", tracks)
        self.assertEqual(run.returncode, 0, run.stderr)
        run = telo("analyse", tracks, "--geometry", self.aligned, "--out", self.path("analysis"))
        self.assertEqual(run.returncode, 0, run.stderr)
        with open(self.hits + ".truth.json") as f:
            truth = {t["threshold"]: t for t in json.load(f)["thresholds"]}
        with open(self.path("analysis/efficiency.csv")) as f:
            rows = list(csv.DictReader(f))
        self.assertEqual(len(rows), 3 * len(truth))
        # A noise hit within the match radius (0.2 mm: about 50 pixels of
        # 50 um at 1e-4 each) confirms a track whose particle did not fire.
        accidental = 1 - (1 - 1e-4) ** (math.pi * 0.2 ** 2 / 0.05 ** 2)
        for row in rows:
            t = truth[int(row["threshold"])]
            kinds = ["shaper", "sampler"] if row["pixels"] == "all" else [row["pixels"]]
            fired = sum(t[k + "Fired"] for k in kinds) / sum(t[k + "Crossings"] for k in kinds)
            true = fired + (1 - fired) * accidental
            with self.subTest(threshold=row["threshold"], pixels=row["pixels"]):
                self.assertGreater(int(row["crossings"]), 400)
                self.assertTrue(float(row["low"]) <= true <= float(row["high"]), (row, true))

    def test_a_run_that_does_not_converge_exits_with_3_and_still_writes(self):
        out = self.path("one-step.toml")
        run = telo("align", self.hits, "--geometry", self.nominal, "--out", out,
                   "--iterations", "1")
        self.assertEqual(run.returncode, 3, run.stderr)
        # One step on the sample, one on every crossing.
        self.assertIn("\nNot converged after 2 steps (--iterations 1); found against the "
                      "description:\n", run.stdout)
        self.assertIn(f"\nNot converged: {out} holds the geometry of the last step all the same; "
                      "the exit code is 3.\nFiles written:\n", run.stdout)
        self.assertEqual(sorted(geometry_of(out)), [1, 2, 3, 4])

    def test_a_track_file_that_does_not_converge_exits_with_3(self):
        tracks = self.path("for-tracks.root")
        run = telo("reconstruct", self.hits, "--geometry", self.aligned, "--out", tracks)
        self.assertEqual(run.returncode, 0, run.stderr)
        out = self.path("from-tracks.toml")
        run = telo("align", tracks, "--geometry", self.nominal, "--out", out, "--iterations", "1",
                   "--plots", self.path("plots"))
        self.assertEqual(run.returncode, 3, run.stderr)
        self.assertIn("Not converged after 1 step (--iterations 1)", run.stdout)
        self.assertTrue(os.path.isfile(out))

    def test_a_csv_hits_table_aligns_as_its_root_file(self):
        table = uproot.open(self.hits)["teloHits"].arrays(library="np")
        names = list(table)
        csv_hits = self.path("hits.csv")
        with open(csv_hits, "w") as f:
            f.write(",".join(names) + "\n")
            for row in zip(*(table[n] for n in names)):
                f.write(",".join(repr(float(v)) if n == "charge" else str(int(v))
                                 for n, v in zip(names, row)) + "\n")
        out = self.path("from-csv.toml")
        run = telo("align", csv_hits, "--geometry", self.nominal, "--out", out)
        self.assertEqual(run.returncode, 0, run.stderr)
        with open(out) as a, open(self.aligned) as b:
            self.assertEqual(a.read(), b.read())

    def test_align_z_with_a_narrow_beam_warns_where_it_cannot_measure_z(self):
        out = self.path("with-z.toml")
        run = telo("align", self.hits, "--geometry", self.nominal, "--out", out, "--align-z")
        self.assertEqual(run.returncode, 0, run.stderr)
        warnings = [Z_WARNING.fullmatch(line) for line in run.stderr.splitlines()]
        self.assertTrue(all(warnings), run.stderr)
        warned = {int(w.group(1)): w for w in warnings}
        found = {int(m.group(1)): (float(m.group(2)), float(m.group(3)))
                 for m in Z_FOUND.finditer(run.stdout)}
        # A divergence of 1 mrad measures the z of the sensor under test,
        # beyond the lever of the planes around it, only to tens of
        # micrometres; plane 2, between the fixed ones, just within 50 um.
        self.assertIn(3, warned)
        self.assertEqual(sorted([*warned, *found]), [2, 3])
        z = {i: g[3] for i, g in geometry_of(out).items()}
        for i, w in warned.items():
            self.assertAlmostEqual(float(w.group(2)), 1.0, delta=0.05)
            self.assertGreater(float(w.group(3)), 50.0)
            self.assertEqual(z[i], geometry_of(self.nominal)[i][3])
        for i, (dz, error) in found.items():
            self.assertLess(error, 50.0)
            self.assertLess(abs(dz), 3.5 * error)
            self.assertAlmostEqual(z[i] * 1e3, geometry_of(self.nominal)[i][3] * 1e3 + dz,
                                   delta=0.06)

    def test_bad_input_exits_with_2_and_writes_nothing(self):
        tracks = self.path("tracks-for-errors.root")
        run = telo("reconstruct", self.hits, "--geometry", self.aligned, "--out", tracks)
        self.assertEqual(run.returncode, 0, run.stderr)
        cases = [
            ("a fixed sensor under test", [self.hits, "--fix", "1,3"],
             "the fixed sensor 3 is not a telescope plane of the description"),
            ("one fixed plane", [self.hits, "--fix", "1"], "two fixed telescope planes"),
            ("z from a track file", [tracks, "--align-z"], "--align-z aligns from a hits table"),
        ]
        for name, args, message in cases:
            with self.subTest(name):
                out = self.path("bad.toml")
                run = telo("align", *args, "--geometry", self.nominal, "--out", out)
                self.assertEqual(run.returncode, 2, run.stdout)
                self.assertIn(message, run.stderr)
                self.assertEqual(len(run.stderr.splitlines()), 1, run.stderr)
                self.assertFalse(os.path.exists(out))


# An independent generator: six built-in sensors (four regions of 42 columns
# of 50 um with gaps of 250 um, 168 rows with a 50 um dead band across the
# middle) at their own z and angles, straight tracks of a Gaussian beam, a
# pixel's neighbour firing with a chance that falls linearly to zero 8 um
# from the border, 2 um of smearing, 97 % efficiency and uniform noise.
REGION_STARTS = (-4.45, -2.1, 0.25, 2.6)
PITCH = 0.05
BAND = 0.025
PLANES = ((11, 0.0, 0.0, "telescope"), (12, 40.0, 90.0, "telescope"),
          (13, 85.0, 0.0, "telescope"), (20, 110.0, 180.0, "under-test"),
          (14, 150.0, 270.0, "telescope"), (15, 200.0, 0.0, "telescope"))


def describe(planes):
    return "".join(f'[[sensor]]\nid = {i}\nz = {z!r}\nangle = {a!r}\nrole = "{role}"\n\n'
                   for i, z, a, role in planes)


def neighbours(k, d, last, share, rng):
    """Offsets of the pixels fired by a crossing d (mm) into pixel k of 0..last."""
    fired = [0]
    if k > 0 and d < share and rng.random() > d / share:
        fired.append(-1)
    if k < last and PITCH - d < share and rng.random() > (PITCH - d) / share:
        fired.append(1)
    return fired


def columns_at(u, rng, share):
    for r, start in enumerate(REGION_STARTS):
        if start <= u < start + 42 * PITCH:
            k = int((u - start) // PITCH)
            return [r * 42 + k + o for o in neighbours(k, u - start - k * PITCH, 41, share, rng)]
    return []


def rows_at(v, rng, share):
    if not BAND <= abs(v) < BAND + 84 * PITCH:
        return []
    k = int((abs(v) - BAND) // PITCH)
    offsets = neighbours(k, abs(v) - BAND - k * PITCH, 83, share, rng)
    return [84 + k + o if v > 0 else 83 - k - o for o in offsets]


def generate(path, truth, crossings, seed, divergence, particles=2.5, noise=1e-4,
             efficiency=0.97, share=0.008, smear=0.002):
    """Writes the hits table of straight tracks through sensors of the true
    geometry {id: (x, y, phi, z)} (mm, rad) into path through uproot."""
    rng = np.random.default_rng(seed)
    columns = {"bx": [], "sensor": [], "column": [], "row": []}
    for c in range(crossings):
        fired = set()
        for _ in range(rng.poisson(particles)):
            x0, y0 = rng.normal(0.0, 2.5, 2)
            sx, sy = rng.normal(0.0, divergence, 2)
            for i, (tx, ty, phi, z) in truth.items():
                if rng.random() > efficiency:
                    continue
                gx, gy = x0 + sx * z - tx, y0 + sy * z - ty
                u = math.cos(phi) * gx - math.sin(phi) * gy + rng.normal(0, smear)
                v = math.sin(phi) * gx + math.cos(phi) * gy + rng.normal(0, smear)
                fired.update((i, a, b) for a in columns_at(u, rng, share)
                             for b in rows_at(v, rng, share))
        for i in truth:
            fired.update((i, int(rng.integers(168)), int(rng.integers(168)))
                         for _ in range(rng.poisson(noise * 168 * 168)))
        for hit in sorted(fired):
            for name, value in zip(("bx", "sensor", "column", "row"), (c, *hit)):
                columns[name].append(value)
    table = {name: np.array(values, np.int32) for name, values in columns.items()}
    with uproot.recreate(path) as f:
        f.mktree("teloHits", {name: a.dtype for name, a in table.items()}).extend(table)


class FromAnIndependentGenerator(unittest.TestCase, Precision):
    """Five telescope planes and a sensor under test of the generator above,
    aligned from their nominal description (fixed: 11 and 15)."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory()
        cls.nominal = os.path.join(cls.dir.name, "nominal.toml")
        with open(cls.nominal, "w") as f:
            f.write(describe(PLANES))

    @classmethod
    def tearDownClass(cls):
        cls.dir.cleanup()

    def run_case(self, name, misalignment, divergence, *options):
        """Generates, aligns and returns the run and found less truth."""
        truth_file = os.path.join(self.dir.name, name + "-truth.toml")
        with open(truth_file, "w") as f:
            f.write(describe(PLANES) + misalignment_tables(misalignment))
        truth = geometry_of(truth_file)
        hits = os.path.join(self.dir.name, name + ".root")
        generate(hits, truth, 15000, 2027, divergence)
        out = os.path.join(self.dir.name, name + "-aligned.toml")
        run = telo("align", hits, "--geometry", self.nominal, "--out", out, *options)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        return run, against_truth(geometry_of(out), truth, (11, 15))

    def test_finds_every_plane_within_a_micrometre_and_a_tenth_of_a_milliradian(self):
        rng = np.random.default_rng(31)
        misalignment = [(i, *map(float, rng.uniform(-1, 1, 2)), float(rng.uniform(-0.05, 0.05)),
                         0.0) for i, *_ in PLANES]
        run, errors = self.run_case("planes", misalignment, 1e-3)
        self.assertEqual(run.stderr, "")
        self.assertEqual(sorted(errors), [12, 13, 14, 20])
        self.assert_within(errors)

    def test_align_z_finds_each_plane_within_its_error_on_a_divergent_beam(self):
        # The fixed planes' angles are known (only shifted): tracks do not
        # see their turn, and a beam this divergent would blur it in the
        # hits' correlations.
        rng = np.random.default_rng(37)
        misalignment = []
        for i, *_ in PLANES:
            fixed = i in (11, 15)
            misalignment.append((i, *map(float, rng.uniform(-1, 1, 2)),
                                 0.0 if fixed else float(rng.uniform(-0.05, 0.05)),
                                 0.0 if fixed else float(rng.uniform(-0.5, 0.5))))
        run, errors = self.run_case("z", misalignment, 3e-3, "--align-z")
        self.assertEqual(run.stderr,
                         "telo align: warning: the fixed sensor 15 keeps its described angle: its "
                         "turn could not be measured from the hits' correlations (the tracks' "
                         "spread blurs it), and tracks cannot see a turn of a fixed plane (it "
                         "twists the frame); describe its angle or fix another plane\n")
        found = {int(m.group(1)): float(m.group(3)) for m in Z_FOUND.finditer(run.stdout)}
        self.assertEqual(sorted(found), [12, 13, 14, 20])
        for i, (_, _, _, dz) in errors.items():
            with self.subTest(sensor=i):
                self.assertLess(found[i], 50.0)
                self.assertLess(abs(dz), 3.5 * found[i])
        self.assert_within(errors)


if __name__ == "__main__":
    unittest.main()
