"""The telescope description that travels with a track file: `telo simulate`
and `telo reconstruct` keep it beside the tree (uproot reads it), `telo
analyse`, `align` and `campaign` use it without --geometry, and a
description given that contradicts the file's (its stored description, or
for an older file its sensor slots) is refused in one line, unless
--force-geometry says the difference is meant."""

import json
import os
import shutil
import subprocess
import tempfile
import tomllib
import unittest

import uproot

BUILD_DIR = os.environ.get("TELO_BUILD_DIR", "")
TELO = os.path.join(BUILD_DIR, "apps", "telo")
SENSOR_UNDER_TEST = "role = 'under-test'"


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


def stored_text(path):
    with uproot.open(path) as f:
        return str(f["teloTelescope"])


def sensor_table(text, sensor_id):
    """The start and end of the [[sensor]] table of sensor_id in text."""
    start = text.index(f"[[sensor]]\nid = {sensor_id}\n")
    end = text.find("\n\n", start)
    return start, len(text) if end < 0 else end


def with_sensor(text, sensor_id, old, new):
    """text with old replaced by new in the table of sensor_id."""
    start, end = sensor_table(text, sensor_id)
    table = text[start:end]
    assert old in table, (old, table)
    return text[:start] + table.replace(old, new, 1) + text[end:]


def without_description(source, path):
    """A copy of the track file source without its stored description, as
    files were written before they kept one."""
    import ROOT  # noqa: PLC0415
    shutil.copyfile(source, path)
    f = ROOT.TFile.Open(path, "UPDATE")
    f.Delete("teloTelescope;*")
    f.Close()
    with uproot.open(path) as f:
        assert "teloTelescope" not in f.keys(cycle=False)
    return path


def summary_of(out):
    with open(os.path.join(out, "summary.json"), encoding="utf-8") as f:
        return json.load(f)


class StoredDescription(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="telo-stored-description-")
        cls.tracks = cls.path("run.root")
        telo_ok("simulate", "--out", cls.tracks, "--tracks", "3000", "--seed", "11")
        cls.text = stored_text(cls.tracks)
        cls.description = cls.write("stored.toml", cls.text)
        cls.bare = without_description(cls.tracks, cls.path("bare.root"))
        # Descriptions that contradict the simulated telescope (sensor 3 under
        # test, sensor 2 turned by 90 degrees, all at their nominal places).
        text = with_sensor(cls.text, 3, SENSOR_UNDER_TEST, "role = 'telescope'")
        cls.contradictions = {
            "other-dut": with_sensor(text, 2, "role = 'telescope'", SENSOR_UNDER_TEST),
            "angle": with_sensor(cls.text, 2, "angle = 90.0", "angle = 45.0"),
            "shift": with_sensor(cls.text, 4, "shift = [0.0, 0.0]", "shift = [5.0, 0.0]"),
            "z": with_sensor(cls.text, 3, "z = 100.0", "z = 107.0"),
            "ids": with_sensor(cls.text, 4, "id = 4", "id = 5"),
        }
        cls.contradicting = {name: cls.write(f"{name}.toml", text)
                             for name, text in cls.contradictions.items()}

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    @classmethod
    def path(cls, name):
        return os.path.join(cls.dir, name)

    @classmethod
    def write(cls, name, text):
        with open(cls.path(name), "w", encoding="utf-8") as f:
            f.write(text)
        return cls.path(name)

    def analyse(self, name, *args):
        out = self.path(name)
        telo_ok("analyse", *args, "--out", out)
        return summary_of(out)

    def test_simulate_keeps_the_nominal_description_and_reconstruct_its_own_with_masks(self):
        described = tomllib.loads(self.text)
        self.assertEqual([s["id"] for s in described["sensor"]], [1, 2, 3, 4])
        self.assertEqual([s["role"] for s in described["sensor"]],
                         ["telescope", "telescope", "under-test", "telescope"])
        # The nominal telescope, not the misaligned truth the hits come from.
        self.assertEqual([s["shift"] for s in described["sensor"]], [[0.0, 0.0]] * 4)
        hits = self.path("hits.root")
        telo_ok("simulate", "--hits", hits, "--crossings", "2000", "--seed", "5")
        masked = self.write("masked.toml", self.text + "\n[[mask]]\nsensor = 3\n"
                            "pixels = [[4, 5]]\ncolumns = [7]\n")
        reconstructed = self.path("reconstructed.root")
        telo_ok("reconstruct", hits, "--geometry", masked, "--out", reconstructed)
        kept = tomllib.loads(stored_text(reconstructed))
        self.assertEqual(kept["sensor"], described["sensor"])
        self.assertEqual(kept["mask"], [{"sensor": 3, "pixels": [[4, 5]], "columns": [7]}])

    def test_analyse_without_geometry_gives_what_the_stored_description_gives(self):
        stored = self.analyse("stored", self.tracks)
        given = self.analyse("given", self.tracks, "--geometry", self.description)
        # The per-hit errors come from the resolutions, not 0.1 mm.
        self.assertLess(stored["cuts"]["trackErrorMm"][0], 0.05)
        self.assertEqual(stored["provenance"]["description"]["source"], "track file")
        self.assertEqual(stored["provenance"]["description"]["file"], self.tracks)
        self.assertEqual(given["provenance"]["description"]["source"], "description file")
        for summary in (stored, given):
            del summary["provenance"]["commandLine"]
            del summary["provenance"]["description"]["file"]
            del summary["provenance"]["description"]["source"]
            del summary["cuts"]["geometryFile"]
            del summary["files"]  # the two output folders
        self.assertEqual(stored, given)
        # With those errors a chi-square cut cuts: the file's own telescope.
        cut = self.analyse("cut", self.tracks, "--min-prob", "0.5")
        self.assertGreater(cut["notCounted"]["chiSquare"], 0)

    def test_a_contradicting_description_is_refused_in_one_line(self):
        geometry = self.contradicting
        details = {
            "other-dut": "sensor 2 is under test in {g}, sensor 3 in {f}",
            "angle": "sensor 2 is turned by 45 degrees in {g}, by 90 degrees in {f} "
                     "(more than 5 degrees apart)",
            "shift": "sensor 4 is shifted by (5, 0) mm in {g}, by (0, 0) mm in {f} "
                     "(more than 3 mm apart in x or y)",
            "z": "sensor 3 lies at z = 107 mm in {g}, at z = 100 mm in {f} "
                 "(more than 5 mm apart)",
            "ids": "{g} describes sensors 1, 2, 3 and 5, {f} sensors 1, 2, 3 and 4",
        }
        # A file without a stored description is compared with its slots
        # and the sensor under test its tracks name.
        bare_details = dict(details)
        bare_details["other-dut"] = "sensor 2 is under test in {g}, sensor 3 in the tracks of {f}"
        bare_details["ids"] = "{g} describes sensors 1, 2, 3 and 5, {f} holds sensors 1, 2, 3 and 4"
        for track_file, against, table in ((self.tracks, "the one stored in", details),
                                           (self.bare, "the geometry of", bare_details)):
            for name, detail in table.items():
                with self.subTest(file=track_file, contradiction=name):
                    out = self.path(f"refused-{name}")
                    r = telo("analyse", track_file, "--geometry", geometry[name], "--out", out)
                    self.assertEqual(r.returncode, 2, r.stderr)
                    self.assertEqual(
                        r.stderr,
                        f"telo analyse: error: the telescope description {geometry[name]} "
                        f"contradicts {against} {track_file}: "
                        + detail.format(g=geometry[name], f=track_file)
                        + "; use --force-geometry if the difference is meant\n")
                    self.assertFalse(os.path.exists(out))
        # align and campaign refuse alike.
        for command, args in (("align", [self.tracks, "--out", self.path("refused.toml")]),
                              ("campaign", [self.tracks, "--out", self.path("refused-campaign")])):
            with self.subTest(command=command):
                r = telo(command, *args, "--geometry", geometry["angle"])
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertEqual(r.stderr.splitlines(), [
                    f"telo {command}: error: the telescope description {geometry['angle']} "
                    f"contradicts the one stored in {self.tracks}: "
                    + details["angle"].format(g=geometry["angle"], f=self.tracks)
                    + "; use --force-geometry if the difference is meant"])
                self.assertFalse(os.path.exists(args[-1]))

    def test_force_geometry_uses_the_description_with_a_warning(self):
        geometry = self.contradicting["angle"]
        out = self.path("forced")
        r = telo_ok("analyse", self.tracks, "--geometry", geometry, "--force-geometry", "--out", out)
        text = (f"the telescope description {geometry} contradicts the one stored in {self.tracks}: "
                f"sensor 2 is turned by 45 degrees in {geometry}, by 90 degrees in {self.tracks} "
                "(more than 5 degrees apart); it is used as --force-geometry asks")
        self.assertIn(f"telo analyse: warning: {text}\n", r.stderr)
        summary = summary_of(out)
        self.assertIn({"code": "geometry-contradicts-file", "text": text}, summary["warnings"])
        self.assertEqual(summary["provenance"]["description"]["file"], geometry)
        # --strict makes the warning an error again.
        r = telo("analyse", self.tracks, "--geometry", geometry, "--force-geometry", "--strict",
                 "--out", self.path("forced-strict"))
        self.assertEqual(r.returncode, 2, r.stderr)

    def test_a_file_without_a_description_is_read_as_before(self):
        bare = self.analyse("bare", self.bare)
        self.assertIsNone(bare["provenance"]["description"])
        self.assertEqual(bare["cuts"]["trackErrorMm"], [0.1, 0.1])
        # A description that fits its slots is taken as always.
        given = self.analyse("bare-given", self.bare, "--geometry", self.description)
        stored = self.analyse("stored-again", self.tracks)
        self.assertEqual((given["confirmed"], given["missed"], given["notCounted"]),
                         (stored["confirmed"], stored["missed"], stored["notCounted"]))

    def test_align_and_campaign_take_the_stored_description(self):
        aligned = self.path("aligned.toml")
        telo_ok("align", self.tracks, "--out", aligned, "--plots", self.path("alignment"))
        with open(aligned, "rb") as f:
            self.assertEqual([s["id"] for s in tomllib.load(f)["sensor"]], [1, 2, 3, 4])
        r = telo("align", self.bare, "--out", self.path("bare-aligned.toml"))
        self.assertEqual(r.returncode, 2)
        self.assertEqual(r.stderr, f"telo align: error: {self.bare} keeps no telescope "
                         "description: give one with --geometry (see 'telo align --help')\n")
        out = self.path("campaign")
        telo_ok("campaign", self.tracks, "--out", out, "--threads", "1")
        block = summary_of(out)["provenance"]["description"]
        self.assertEqual((block["file"], block["source"], block["text"]),
                         (self.tracks, "track file", self.text))

    def test_a_stored_object_that_is_no_description_is_refused(self):
        import ROOT  # noqa: PLC0415
        broken = self.path("broken.root")
        shutil.copyfile(self.bare, broken)
        f = ROOT.TFile.Open(broken, "UPDATE")
        f.WriteTObject(ROOT.TObjString("[[sensor]]\nid = 1\nz = 0\n"), "teloTelescope")
        f.Close()
        reason = (f"telescope description '{broken}', key 'role': no sensor is under test "
                  "(role = \"under-test\"); one or two sensors are")
        r = telo("analyse", broken, "--out", self.path("broken-analysis"))
        self.assertEqual((r.returncode, r.stderr), (2, f"telo analyse: error: {reason}\n"))
        r = telo("check", broken)
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stdout, f"{broken}: refused: {reason}\n")


if __name__ == "__main__":
    unittest.main()
