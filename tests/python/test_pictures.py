"""The pictures of `telo reconstruct --pictures`: the hit map of every
sensor with its masked pixels marked and the sizes of its clusters, read back
through ROOT and uproot; the folder's path checked like every output
folder's; and the in-pixel efficiency maps of `telo analyse` filled over the
whole cell."""

import json

import os
import subprocess
import tempfile
import unittest

import numpy as np
import uproot

BUILD_DIR = os.environ.get("TELO_BUILD_DIR", "")
TELO = os.path.join(BUILD_DIR, "apps", "telo")
SENSORS = (1, 2, 3, 4)


def setUpModule():
    if not os.access(TELO, os.X_OK):
        raise unittest.SkipTest(f"no telo program at {TELO}")


def telo(*args, cwd=None, env=None):
    return subprocess.run([TELO, *args], capture_output=True, text=True, timeout=300, cwd=cwd,
                          env=env)


def tree(top):
    """Every path under top with its size and modification time."""
    entries = {}
    for folder, dirs, files in os.walk(top):
        for name in dirs + files:
            path = os.path.join(folder, name)
            info = os.lstat(path)
            entries[os.path.relpath(path, top)] = (info.st_size, info.st_mtime_ns)
    return entries


# Pixels of sensor 1 in one crossing, with the clusters they form: pixels
# touching by a side or a corner are one cluster, but pixels on the two sides
# of a region border (columns 41 | 42) or of the dead band (rows 83 | 84) lie
# apart. (5, 5) fires twice in the crossing, (100, 100) is masked.
KNOWN_CROSSING = [
    (10, 10),                                # 1 pixel
    (20, 20), (21, 20),                      # 2 pixels, 2 columns x 1 row
    (30, 30), (30, 31), (31, 31),            # 3 pixels, 2 x 2
    (50, 50), (50, 51), (50, 52), (50, 53),  # 4 pixels, 1 x 4
    (41, 60), (42, 60),                      # across a region border: 2 clusters of 1
    (70, 70), (71, 71),                      # touching by a corner: 2 pixels, 2 x 2
    (90, 83), (90, 84),                      # across the dead band: 2 clusters of 1
    (5, 5), (5, 5),                          # one pixel fired twice: 1 cluster
    (100, 100),                              # masked: in the hit map, in no cluster
]
# (10, 10) fires again in the next crossing.
NEXT_CROSSING = [(10, 10)]
# Clusters of sensor 1 by pixels, columns and rows (size: clusters), without
# the track's one-pixel cluster.
KNOWN_SIZES = {"size": {1: 7, 2: 2, 3: 1, 4: 1},
               "columns": {1: 8, 2: 3},
               "rows": {1: 8, 2: 2, 4: 1}}


def track_crossing(directory):
    """A simulated crossing of one particle with one hit on every sensor and
    no noise, and the description it was simulated with (aligned)."""
    hits = os.path.join(directory, "track.csv")
    run = telo("simulate", "--hits", hits, "--single-pixel", "--crossings", "20", "--noise", "0",
               "--misalign",
               "0,0,0,0,0,0,0,0", "--write-geometry", os.path.join(directory, "g.toml"),
               "--seed", "3")
    assert run.returncode == 0, run.stderr
    with open(hits) as f:
        rows = [line.strip().split(",") for line in f][1:]
    by_bx = {}
    for bx, sensor, column, row, threshold, particle in rows:
        by_bx.setdefault(int(bx), []).append((int(sensor), int(column), int(row), int(threshold)))
    for bx, crossing in sorted(by_bx.items()):
        if sorted(h[0] for h in crossing) == list(SENSORS):
            return crossing
    raise AssertionError("no crossing with one hit on every sensor")


class HitMapAndClusterSizes(unittest.TestCase):
    """A small table of known clusters and one track: the hit maps count every
    hit of every pixel exactly, the masked pixel is marked, and the cluster
    sizes are exact."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory()
        cls.tmp = cls.dir.name
        cls.track = track_crossing(cls.tmp)
        with open(os.path.join(cls.tmp, "g.toml"), "a") as f:
            f.write("\n[[mask]]\nsensor = 1\npixels = [[100, 100]]\n")
        threshold = cls.track[0][3]
        cls.records = [(0, s, c, r) for s, c, r, _ in cls.track]
        cls.records += [(1000, 1, c, r) for c, r in KNOWN_CROSSING]
        cls.records += [(1001, 1, c, r) for c, r in NEXT_CROSSING]
        with open(os.path.join(cls.tmp, "hits.csv"), "w") as f:
            f.write("bx,sensor,column,row,threshold\n")
            for bx, s, c, r in cls.records:
                f.write(f"{bx},{s},{c},{r},{threshold}\n")
        cls.result = telo("reconstruct", "hits.csv", "--geometry", "g.toml", "--out", "t.root",
                       "--pictures", "pics", cwd=cls.tmp)
        cls.root = os.path.join(cls.tmp, "pics", "reconstruction.root")

    @classmethod
    def tearDownClass(cls):
        cls.dir.cleanup()

    def expected_hit_map(self, sensor):
        counts = np.zeros((168, 168))
        for _, s, c, r in self.records:
            if s == sensor:
                counts[c, r] += 1
        return counts

    def expected_sizes(self, sensor, kind):
        sizes = dict(KNOWN_SIZES[kind]) if sensor == 1 else {}
        sizes[1] = sizes.get(1, 0) + 1  # the track's pixel
        return sizes

    def test_the_folder_holds_the_root_file_and_two_pictures_per_sensor(self):
        self.assertEqual(self.result.returncode, 0, self.result.stderr)
        names = ["reconstruction.root"]
        for s in SENSORS:
            names += [f"hitmap_sensor{s}.png", f"cluster_size_sensor{s}.png"]
        self.assertEqual(sorted(os.listdir(os.path.join(self.tmp, "pics"))), sorted(names))
        listed = self.result.stdout.split("Files written:\n")[1].split()
        self.assertEqual(listed, ["t.root"] + [os.path.join("pics", n) for n in names])

    def test_hit_maps_count_every_hit_of_every_pixel(self):
        import ROOT
        f = ROOT.TFile.Open(self.root)
        with uproot.open(self.root) as u:
            for s in SENSORS:
                with self.subTest(sensor=s):
                    expected = self.expected_hit_map(s)
                    np.testing.assert_array_equal(u[f"hitmap_sensor{s}"].values(), expected)
                    h = f.Get(f"hitmap_sensor{s}")
                    through_root = np.array([[h.GetBinContent(c + 1, r + 1) for r in range(168)]
                                             for c in range(168)])
                    np.testing.assert_array_equal(through_root, expected)
                    self.assertEqual(h.GetEntries(), expected.sum())
        self.assertEqual(self.expected_hit_map(1)[5, 5], 2)
        self.assertEqual(self.expected_hit_map(1)[10, 10], 2)
        f.Close()

    def test_the_masked_pixel_is_marked_and_named_in_the_title(self):
        import ROOT
        f = ROOT.TFile.Open(self.root)
        for s in SENSORS:
            with self.subTest(sensor=s):
                masked = f.Get(f"masked_sensor{s}")
                expected = {(100, 100)} if s == 1 else set()
                found = {(c, r) for c in range(168) for r in range(168)
                         if masked.GetBinContent(c + 1, r + 1) > 0}
                self.assertEqual(found, expected)
                title = f.Get(f"hitmap_sensor{s}").GetTitle()
                self.assertEqual(title, f"Hit map of sensor {s} ("
                                 + ("1 masked pixel marked by a red cross" if s == 1
                                    else "no pixel masked") + ")")
        f.Close()

    def test_cluster_sizes_are_exact(self):
        import ROOT
        f = ROOT.TFile.Open(self.root)
        names = {"size": "cluster_size", "columns": "cluster_columns", "rows": "cluster_rows"}
        with uproot.open(self.root) as u:
            for s in SENSORS:
                for kind, name in names.items():
                    with self.subTest(sensor=s, kind=kind):
                        expected = self.expected_sizes(s, kind)
                        h = u[f"{name}_sensor{s}"]
                        edges = h.axis().edges()
                        found = {int(round((lo + hi) / 2)): v
                                 for lo, hi, v in zip(edges[:-1], edges[1:], h.values()) if v}
                        self.assertEqual(found, expected)
                        self.assertEqual(edges[0], 0.5)
                        self.assertGreaterEqual(edges[-1], max(expected) + 0.5)
                        r = f.Get(f"{name}_sensor{s}")
                        self.assertEqual(r.GetEntries(), sum(expected.values()))
                        self.assertEqual(r.GetBinContent(0) + r.GetBinContent(r.GetNbinsX() + 1), 0)
                        self.assertIn(f"sensor {s} ({sum(expected.values())} clusters)",
                                      r.GetTitle())
        f.Close()

    def test_without_the_option_only_the_track_file_is_written(self):
        with tempfile.TemporaryDirectory() as tmp:
            for name in ("hits.csv", "g.toml"):
                with open(os.path.join(self.tmp, name)) as src, \
                        open(os.path.join(tmp, name), "w") as dst:
                    dst.write(src.read())
            run = telo("reconstruct", "hits.csv", "--geometry", "g.toml", "--out", "t.root",
                       cwd=tmp)
            self.assertEqual(run.returncode, 0, run.stderr)
            self.assertEqual(sorted(os.listdir(tmp)), ["g.toml", "hits.csv", "t.root"])


class PictureFolderRefused(unittest.TestCase):
    """A picture folder that cannot be one is refused before the work with one
    line, exit code 2, and nothing is written."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory()
        cls.tmp = cls.dir.name
        run = telo("simulate", "--hits", "h.root", "--crossings", "100", "--write-geometry",
                   "g.toml", cwd=cls.tmp)
        assert run.returncode == 0, run.stderr
        os.makedirs(os.path.join(cls.tmp, "pics"))
        os.symlink("../h.root", os.path.join(cls.tmp, "pics", "hitmap_sensor1.png"))

    @classmethod
    def tearDownClass(cls):
        cls.dir.cleanup()

    def test_each_bad_folder_is_refused(self):
        cases = [
            ("h.root", "cannot use the output directory h.root: it exists and is not a directory"),
            ("g.toml", "cannot use the output directory g.toml: it exists and is not a directory"),
            ("h.root/pics", "cannot create the output directory h.root/pics: Not a directory"),
            ("t.root", "the track file t.root and the picture directory t.root are one path"),
            ("./t.root", "the track file t.root and the picture directory ./t.root are one path"),
            ("pics", "the reconstruction picture pics/hitmap_sensor1.png would replace the input "
                     "hits table h.root"),
            ("", "no output directory given"),
        ]
        for folder, message in cases:
            with self.subTest(folder=folder):
                before = tree(self.tmp)
                run = telo("reconstruct", "h.root", "--geometry", "g.toml", "--out", "t.root",
                           "--pictures", folder, cwd=self.tmp)
                self.assertEqual(run.returncode, 2, run.stdout + run.stderr)
                lines = run.stderr.splitlines()
                self.assertEqual(len(lines), 1, run.stderr)
                self.assertIn(message, lines[0])
                self.assertEqual(tree(self.tmp), before)


class InPixelEfficiencyMaps(unittest.TestCase):
    """With predictions that vary continuously within the pixels, the in-pixel
    maps of the sensor under test (in one pixel and in the 2 x 2 cell) have
    crossings in every bin, and their efficiency is the run's."""

    def check_maps(self, folder):
        import ROOT
        with open(os.path.join(folder, "summary.json")) as f:
            summary = json.load(f)
        confirmed, crossings = summary["confirmed"], summary["confirmed"] + summary["missed"]
        overall = confirmed / crossings
        f = ROOT.TFile.Open(os.path.join(folder, "analysis.root"))
        for name in ("eInPixelEfficiencySensor3", "eInPixel2x2EfficiencySensor3"):
            with self.subTest(map=name):
                e = f.Get(name)
                total, passed = e.GetTotalHistogram(), e.GetPassedHistogram()
                nx, ny = total.GetNbinsX(), total.GetNbinsY()
                cells = [(i, j) for i in range(1, nx + 1) for j in range(1, ny + 1)]
                self.assertEqual([c for c in cells if total.GetBinContent(*c) == 0], [])
                every = [(i, j) for i in range(nx + 2) for j in range(ny + 2)]
                self.assertEqual(sum(total.GetBinContent(*c) for c in every), crossings)
                self.assertEqual(sum(total.GetBinContent(*c) for c in cells), crossings)
                self.assertEqual(sum(passed.GetBinContent(*c) for c in every), confirmed)
                # The plain mean over the bins: the efficiency does not vary
                # within the simulated pixels.
                values = np.array([e.GetEfficiency(total.GetBin(*c)) for c in cells])
                error = values.std(ddof=1) / np.sqrt(len(values))
                self.assertLess(abs(values.mean() - overall), 3 * error)
        f.Close()

    def test_simulated_tracks_and_reconstructed_hits_fill_every_bin(self):
        # The hits are pixel centres, so a prediction is a weighted sum of
        # pixel centres. The default planes at 0, 50 and 150 mm predict
        # z = 100 mm with the weights 1/7, 2/7 and 4/7: the predictions lie on
        # a lattice of a seventh of a pitch (7.1 um), coarser than the 5 um
        # bins, and about half the bins stay empty. Planes at 0, 40 and
        # 170 mm give a lattice finer than the bins; planes turned by other
        # than right angles smear it out over the sensor.
        cases = [
            ("tracks", ["--z", "0,40,100,170"]),
            ("tracks", ["--angles", "0.5,90.3,180,0.2"]),
            ("hits", ["--z", "0,40,100,170"]),
        ]
        for kind, layout in cases:
            with self.subTest(kind=kind, layout=layout), tempfile.TemporaryDirectory() as tmp:
                if kind == "tracks":
                    run = telo("simulate", "--out", "t.root", "--tracks", "20000", *layout,
                               "--write-geometry", "g.toml", cwd=tmp)
                    self.assertEqual(run.returncode, 0, run.stderr)
                else:
                    run = telo("simulate", "--hits", "h.root", "--crossings", "20000", *layout,
                               "--write-geometry", "g.toml", cwd=tmp)
                    self.assertEqual(run.returncode, 0, run.stderr)
                    run = telo("reconstruct", "h.root", "--geometry", "g.toml", "--out", "t.root",
                               cwd=tmp)
                    self.assertEqual(run.returncode, 0, run.stderr)
                run = telo("analyse", "t.root", "--geometry", "g.toml", "--out", "a", cwd=tmp)
                self.assertEqual(run.returncode, 0, run.stderr)
                self.check_maps(os.path.join(tmp, "a"))


if __name__ == "__main__":
    unittest.main()
