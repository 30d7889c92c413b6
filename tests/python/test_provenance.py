"""Where a result comes from: `telo --version`, and the provenance block of
the summaries of `telo analyse` and `telo campaign` (one schema for both):
the version, the command line as it can be pasted back, the description used
with its text and checksum, and every input's checksum and size."""

import hashlib
import json
import os
import re
import shlex
import shutil
import subprocess
import tempfile
import unittest

import uproot

BUILD_DIR = os.environ.get("TELO_BUILD_DIR", "")
SOURCE_DIR = os.environ.get(
    "TELO_SOURCE_DIR", os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
TELO = os.path.join(BUILD_DIR, "apps", "telo")
GEOMETRY = os.path.join(SOURCE_DIR, "examples", "telescope.toml")


def setUpModule():
    if not os.access(TELO, os.X_OK):
        raise unittest.SkipTest(f"no telo program at {TELO}")


def telo(*args, cwd=None):
    return subprocess.run([TELO, *args], capture_output=True, text=True, timeout=300, cwd=cwd)


def md5_of(path):
    with open(path, "rb") as f:
        return hashlib.md5(f.read()).hexdigest()


def version_in_cmake():
    with open(os.path.join(SOURCE_DIR, "CMakeLists.txt")) as f:
        return re.search(r"project\(Telo VERSION ([0-9.]+)", f.read()).group(1)


class Provenance(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="telo-provenance-")
        cls.runs = []
        for i in range(2):
            path = os.path.join(cls.tmp, f"run {i}.root")  # a name that needs quoting
            r = telo("simulate", "--out", path, "--tracks", "1500", "--seed", str(7 + i))
            assert r.returncode == 0, r.stderr
            cls.runs.append(path)
        cls.list = os.path.join(cls.tmp, "runs.txt")
        with open(cls.list, "w") as f:
            f.write("file bias[V]\n")
            for i, run in enumerate(cls.runs):
                f.write(f'"{run}" {10 * (i + 1)}\n')

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def check_block(self, block, args, description, inputs, stored_in=None):
        """description: the description file used, or None; stored_in: the
        track file whose stored description was used instead."""
        self.assertEqual(sorted(block), ["commandLine", "description", "inputs", "program", "version"])
        self.assertEqual(block["program"], "telo")
        self.assertEqual(block["version"], version_in_cmake())
        self.assertEqual(shlex.split(block["commandLine"]), ["telo", *args])
        if stored_in is not None:
            with uproot.open(stored_in) as f:
                text = str(f["teloTelescope"]).encode()
            self.assertEqual(block["description"], {
                "file": stored_in, "source": "track file", "md5": hashlib.md5(text).hexdigest(),
                "bytes": len(text), "text": text.decode()})
        elif description is None:
            self.assertIsNone(block["description"])
        else:
            with open(description, "rb") as f:
                text = f.read()
            self.assertEqual(block["description"], {
                "file": description, "source": "description file",
                "md5": hashlib.md5(text).hexdigest(), "bytes": len(text), "text": text.decode()})
        self.assertEqual(block["inputs"], [
            {"file": p, "md5": md5_of(p), "bytes": os.path.getsize(p)} for p in inputs])

    def test_version_is_the_projects(self):
        r = telo("--version")
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, f"telo {version_in_cmake()}\n", ""))

    def test_analyse_records_version_command_description_and_inputs(self):
        for geometry in (None, GEOMETRY):
            with self.subTest(geometry=geometry):
                out = os.path.join(self.tmp, "analysis" if geometry else "bare")
                args = ["analyse", *self.runs, "--out", out]
                if geometry:
                    args += ["--geometry", geometry]
                r = telo(*args)
                self.assertEqual(r.returncode, 0, r.stderr)
                with open(os.path.join(out, "summary.json")) as f:
                    summary = json.load(f)
                # Without --geometry, the description the first file keeps.
                self.check_block(summary["provenance"], args, geometry, self.runs,
                                 stored_in=None if geometry else self.runs[0])
                # The keys users read stay where they were.
                self.assertIn("confirmed", summary)
                self.assertIn("trackFiles", summary)

    def test_campaign_records_the_run_list_and_every_run(self):
        out = os.path.join(self.tmp, "campaign")
        args = ["campaign", self.list, "--out", out, "--geometry", GEOMETRY, "--threads", "1"]
        r = telo(*args)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(os.path.join(out, "summary.json")) as f:
            summary = json.load(f)
        self.check_block(summary["provenance"], args, GEOMETRY, [self.list, *self.runs])

    def test_demo_records_the_aligned_description_it_analysed_with(self):
        out = os.path.join(self.tmp, "demo")
        r = telo("demo", "--out", out)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(os.path.join(out, "summary.json")) as f:
            block = json.load(f)["provenance"]
        tracks = os.path.join(out, "tracks.root")
        self.check_block(block, ["demo", "--out", out], os.path.join(out, "telescope-aligned.toml"),
                         [tracks])


if __name__ == "__main__":
    unittest.main()
