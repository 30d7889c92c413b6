"""telo campaign of telescope track files ("teloTelescopeTracks"): three
runs of a six-plane telescope with two sensors under test (one tilted by 30
degrees about y), simulated as hits and reconstructed, counted per sensor
under test exactly as `telo analyse` counts each run, on threads and on a
Dask cluster alike; one sensor under test keeps the four-slot campaign's
outputs; runs of two layouts or of two telescopes are refused."""

import csv
import json
import os
import shutil
import subprocess
import tempfile
import unittest

import numpy as np

from test_campaign import LIBRARY, camel_case, counts, histograms_of, is_sanitized, summary_of

BUILD_DIR = os.environ.get("TELO_BUILD_DIR", "")
TELO = os.path.join(BUILD_DIR, "apps", "telo")

PLANE = 'type = "fine"\nresolution = [0.004, 0.004]\n'
TYPE = ('[[type]]\nname = "fine"\ncolumns = 1024\nrows = 512\npitch = [0.02, 0.02]\n'
        "thickness = 0.05\n\n")
PLANES_BEFORE = "".join(f"[[sensor]]\nid = {i}\nz = {z}\n{PLANE}\n"
                        for i, z in [(1, 0.0), (2, 20.0), (3, 40.0)])
PLANES_AFTER = "".join(f"[[sensor]]\nid = {i}\nz = {z}\n{PLANE}\n"
                       for i, z in [(4, 100.0), (5, 120.0), (6, 140.0)])
DUT7 = '[[sensor]]\nid = 7\nz = 60.0\nrole = "under-test"\n\n'
DUT8 = '[[sensor]]\nid = 8\nz = 80.0\nrole = "under-test"\ntilt = [0.0, 30.0]\n\n'
TWO_DUTS = TYPE + PLANES_BEFORE + DUT7 + DUT8 + PLANES_AFTER
# One sensor under test of a type of its own, whose sampler pixels begin at
# column 128.
WIDE = ('[[type]]\nname = "wide"\ncolumns = 256\nrows = 128\npitch = [0.025, 0.025]\n'
        "thickness = 0.2\n\n")
ONE_DUT = (TYPE + WIDE + PLANES_BEFORE + DUT7.replace("\n\n", '\ntype = "wide"\n\n')
           + PLANES_AFTER)
CROSSINGS = 1500
# A threshold scan: one threshold per run.
THRESHOLDS = [30, 50, 70]


class Runs:
    """The three runs, their analyses, their list and their campaign on two
    threads, made once for every test of the module."""


def setUpModule():
    if not os.access(TELO, os.X_OK):
        raise unittest.SkipTest(f"no telo program at {TELO}")
    Runs.tmp = tempfile.mkdtemp(prefix="telo-telescope-campaign-")
    try:
        Runs.files = [telescope_run(Runs.tmp, f"run{i}", TWO_DUTS, 11 + i, t)
                      for i, t in enumerate(THRESHOLDS)]
        Runs.analyses = [analysed(f, os.path.join(Runs.tmp, f"analysis{i}"))
                         for i, f in enumerate(Runs.files)]
        Runs.list = os.path.join(Runs.tmp, "runs.txt")
        with open(Runs.list, "w", encoding="utf-8") as f:
            f.write("file threshold\n" + "".join(
                f"{os.path.basename(p)} {t}\n" for p, t in zip(Runs.files, THRESHOLDS)))
        Runs.out = os.path.join(Runs.tmp, "threads")
        Runs.run = must("campaign", Runs.list, "--out", Runs.out, "--threads", "2")
    except BaseException:
        tearDownModule()
        raise


def tearDownModule():
    shutil.rmtree(Runs.tmp, ignore_errors=True)


def telo(*args):
    return subprocess.run([TELO, *args], capture_output=True, text=True, timeout=180)


def must(*args):
    r = telo(*args)
    if r.returncode != 0:
        raise RuntimeError(f"telo {' '.join(args)}: {r.stderr}")
    return r


def telescope_run(folder, name, description, seed, threshold):
    """A telescope track file of description (simulated hits, reconstructed)."""
    geometry = os.path.join(folder, name + ".toml")
    with open(geometry, "w", encoding="utf-8") as f:
        f.write(description)
    hits = os.path.join(folder, name + "-hits.root")
    must("simulate", "--hits", hits, "--geometry", geometry, "--crossings", str(CROSSINGS),
         "--thresholds", str(threshold), "--seed", str(seed), "--beam-spot", "0,0,1.5")
    tracks = os.path.join(folder, name + ".root")
    must("reconstruct", hits, "--geometry", geometry, "--out", tracks)
    return tracks


def analysed(tracks, out):
    must("analyse", tracks, "--out", out)
    with open(os.path.join(out, "summary.json"), encoding="utf-8") as f:
        return json.load(f)


def added(blocks):
    """The sum of analysis blocks of one sensor under test: confirmed,
    missed, every reason not counted, and per (threshold, pixels) the
    confirmed and crossings."""
    total = {"confirmed": 0, "missed": 0, "notCounted": {}, "rows": {}}
    for b in blocks:
        total["confirmed"] += b["confirmed"]
        total["missed"] += b["missed"]
        for reason, n in b["notCounted"].items():
            total["notCounted"][reason] = total["notCounted"].get(reason, 0) + n
        for t in b["thresholds"]:
            for pixels in ("all", "shaper", "sampler"):
                k, n = total["rows"].get((t["threshold"], pixels), (0, 0))
                total["rows"][(t["threshold"], pixels)] = (
                    k + t[pixels]["confirmed"], n + t[pixels]["crossings"])
    return total


def counted(tracks):
    """A campaign run's tracks in the form of an analysis block."""
    return {"confirmed": tracks["confirmed"], "missed": tracks["missed"],
            "notCounted": {camel_case(k): n for k, n in tracks.items()
                           if k not in ("total", "confirmed", "missed")}}


class TelescopeCampaign(unittest.TestCase):
    def test_each_sensor_counts_what_telo_analyse_counts_in_each_run(self):
        summary = summary_of(Runs.out)
        blocks = summary["sensorsUnderTest"]
        self.assertEqual([b["sensor"] for b in blocks], [7, 8])
        for d, block in enumerate(blocks):
            per_run = [a["sensorsUnderTest"][d] for a in Runs.analyses]
            self.assertEqual([b["sensor"] for b in per_run], [block["sensor"]] * 3)
            for r, run in enumerate(block["runs"]):
                with self.subTest(sensor=block["sensor"], run=r):
                    expected = added([per_run[r]])
                    self.assertEqual(counted(run["tracks"]),
                                     {k: expected[k] for k in ("confirmed", "missed", "notCounted")})
                    self.assertEqual(counts(run["efficiencies"]), expected["rows"])
                    self.assertEqual(run["tracks"]["total"], Runs.analyses[r]["tracks"])
            whole = added(per_run)
            self.assertEqual(counts(block["campaign"]["efficiencies"]), whole["rows"])
            self.assertGreater(whole["confirmed"], 1000)
            # The threshold setting groups one run each.
            by_value = {g["value"]: counts(g["efficiencies"]) for g in block["settings"]["threshold"]}
            self.assertEqual(by_value[50], added([per_run[1]])["rows"])
        # The first sensor under test's numbers under the four-slot keys.
        for key in ("runs", "settings", "settingSCurves", "campaign"):
            self.assertEqual(summary[key], blocks[0][key], key)
        self.assertIn("Efficiency of sensor under test 7 per threshold", Runs.run.stdout)
        self.assertIn("Efficiency of sensor under test 8 per threshold", Runs.run.stdout)

    def test_the_files_name_each_sensor_under_test(self):
        with open(os.path.join(Runs.out, "campaign.csv"), encoding="utf-8") as f:
            rows = list(csv.DictReader(f))
        self.assertEqual(list(rows[0])[:3], ["sensor", "file", "threshold"])
        self.assertEqual([(r["sensor"], os.path.basename(r["file"])) for r in rows],
                         [(s, f"run{i}.root") for s in ("7", "8") for i in range(3)])
        summary = summary_of(Runs.out)
        for row, block in zip(rows, [b for b in summary["sensorsUnderTest"] for _ in range(3)]):
            run = block["runs"][int(os.path.basename(row["file"])[3])]
            self.assertEqual(int(row["confirmed"]), run["tracks"]["confirmed"])
            self.assertEqual(int(row["missed"]), run["tracks"]["missed"])
        histograms = histograms_of(os.path.join(Runs.out, "campaign.root"))
        for sensor, block in zip((7, 8), summary["sensorsUnderTest"]):
            confirmed = sum(r["tracks"]["confirmed"] for r in block["runs"])
            # Confirmed crossings by pixel, and the curve of all pixels.
            self.assertEqual(histograms[f"hConfirmedPixelsSensor{sensor}"].sum(), confirmed)
            self.assertEqual(histograms[f"eCampaignEfficiencySensor{sensor}"][:, 0].sum(), confirmed)
        self.assertNotIn("hCampaignCounts", histograms)
        # Each sensor under test's pictures, named after it.
        self.assertEqual(sorted(f for f in os.listdir(Runs.out) if f.endswith(".png")),
                         ["efficiency_dut7.png", "efficiency_dut8.png",
                          "efficiency_vs_threshold_dut7.png", "efficiency_vs_threshold_dut8.png"])

    def test_a_given_description_equal_to_the_stored_one_changes_no_count(self):
        out = os.path.join(Runs.tmp, "given")
        r = telo("campaign", Runs.list, "--out", out, "--geometry",
                 os.path.join(Runs.tmp, "run0.toml"))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(summary_of(out)["sensorsUnderTest"], summary_of(Runs.out)["sensorsUnderTest"])

    def test_one_sensor_under_test_keeps_the_four_slot_outputs(self):
        single = telescope_run(Runs.tmp, "single", ONE_DUT, 5, 40)
        analysis = analysed(single, os.path.join(Runs.tmp, "single-analysis"))
        out = os.path.join(Runs.tmp, "single-campaign")
        r = telo("campaign", single, "--out", out)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("Efficiency of the sensor under test per threshold", r.stdout)
        summary = summary_of(out)
        self.assertEqual([b["sensor"] for b in summary["sensorsUnderTest"]], [7])
        expected = added(analysis["sensorsUnderTest"])
        self.assertEqual(counts(summary["campaign"]["efficiencies"]), expected["rows"])
        with open(os.path.join(out, "campaign.csv"), encoding="utf-8") as f:
            self.assertTrue(f.readline().startswith("file,tracks,confirmed,missed,"))
        histograms = histograms_of(os.path.join(out, "campaign.root"))
        self.assertIn("hCampaignCounts", histograms)
        # The confirmed crossings by pixel, each inside the type's matrix.
        pixels = histograms["hConfirmedPixels"]
        self.assertEqual(pixels.shape, (258, 130))
        self.assertEqual(pixels[1:-1, 1:-1].sum(), expected["confirmed"])

    def test_refusals(self):
        four_slot = os.path.join(Runs.tmp, "four-slot.root")
        must("simulate", "--out", four_slot, "--tracks", "300")
        other = telescope_run(Runs.tmp, "other", ONE_DUT, 6, 30)
        cases = [
            ([Runs.files[0], four_slot],
             'the runs mix four-slot track files ("teloTracks") and telescope track files '
             '("teloTelescopeTracks"): a campaign takes files of one layout'),
            ([Runs.files[0], other],
             f"{other} has another telescope (sensors 1, 2, 3, 4, 5, 6, 7, under test 7) than "
             f"{Runs.files[0]} (sensors 1, 2, 3, 4, 5, 6, 7, 8, under test 7, 8): the runs of a "
             "campaign share one telescope"),
            ([four_slot, "--geometry", os.path.join(Runs.tmp, "run0.toml")],
             "takes one sensor under test; the description has 2 (sensors 7 and 8)"),
        ]
        for i, (args, message) in enumerate(cases):
            with self.subTest(message=message):
                out = os.path.join(Runs.tmp, f"refused{i}")
                r = telo("campaign", *args, "--out", out)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn(message, r.stderr)
                self.assertEqual(len(r.stderr.splitlines()), 1, r.stderr)
                self.assertFalse(os.path.exists(out))


@unittest.skipIf(os.access(LIBRARY, os.R_OK) and is_sanitized(LIBRARY),
                 "the workers' Python cannot load a sanitized libTelo")
class DaskTelescopeCampaign(unittest.TestCase):
    """The same runs on a LocalCluster of two single-threaded workers on
    127.0.0.1."""

    @classmethod
    def setUpClass(cls):
        from dask.distributed import Client, LocalCluster  # noqa: PLC0415
        cls.cluster = LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                   host="127.0.0.1", dashboard_address=None)
        cls.client = Client(cls.cluster)

    @classmethod
    def tearDownClass(cls):
        cls.client.close()
        cls.cluster.close()

    def test_dask_gives_the_results_of_the_threads(self):
        out = os.path.join(Runs.tmp, "dask")
        r = telo("campaign", Runs.list, "--out", out, "--dask",
                 self.cluster.scheduler_address)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(summary_of(out), summary_of(Runs.out))
        threads = histograms_of(os.path.join(Runs.out, "campaign.root"))
        dask = histograms_of(os.path.join(out, "campaign.root"))
        self.assertEqual(sorted(threads), sorted(dask))
        for name in threads:
            if isinstance(threads[name], dict):
                self.assertEqual(threads[name], dask[name], name)
            else:
                np.testing.assert_array_equal(threads[name], dask[name], name)
        self.assertIn("hCampaignCountsSensor8", dask)


if __name__ == "__main__":
    unittest.main()
