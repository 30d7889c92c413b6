"""One schema for every summary.json: the table of required keys in
README.md, checked against the summaries of `telo analyse` (of a four-sensor
track file and of a telescope track file with two sensors under test),
`telo demo` and `telo campaign`, and the numbers the schema's blocks share
checked to agree within each summary."""

import json
import os
import re
import shutil
import subprocess
import tempfile
import unittest

BUILD_DIR = os.environ.get("TELO_BUILD_DIR", "")
SOURCE_DIR = os.environ.get(
    "TELO_SOURCE_DIR", os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
TELO = os.path.join(BUILD_DIR, "apps", "telo")
README = os.path.join(SOURCE_DIR, "README.md")

TELESCOPE = (
    "".join(f'[[sensor]]\nid = {i}\nz = {z}\nresolution = [0.005, 0.005]\n\n'
            for i, z in [(1, 0.0), (2, 20.0)])
    + '[[sensor]]\nid = 7\nz = 40.0\nrole = "under-test"\n\n'
    + '[[sensor]]\nid = 8\nz = 60.0\nrole = "under-test"\n\n'
    + "".join(f'[[sensor]]\nid = {i}\nz = {z}\nresolution = [0.005, 0.005]\n\n'
              for i, z in [(3, 80.0), (4, 100.0)]))

TYPES = {
    "string": str,
    "integer": int,
    "number": (int, float),
    "object": dict,
    "array": list,
    "null": type(None),
}


def schema_table():
    """The rows (key, types) of README.md's table of the summary's keys."""
    with open(README) as f:
        text = f.read()
    start = text.index("| key | type | meaning |")
    rows = []
    for line in text[start:].splitlines()[2:]:
        if not line.startswith("|"):
            break
        key, kind = (cell.strip() for cell in line.strip("|").split("|")[:2])
        rows.append((key.strip("`"), [TYPES[k] for k in kind.split(" or ")]))
    return rows


def expanded(key):
    """A key with "{a,b}" alternatives, as the keys it stands for."""
    match = re.search(r"\{([^}]*)\}", key)
    if not match:
        return [key]
    return [k for part in match.group(1).split(",")
            for k in expanded(key[:match.start()] + part + key[match.end():])]


def values_at(summary, key):
    """Every value at key ("a[].b": b of every element of a) with its path;
    raises KeyError naming the path where a key is missing."""
    found = [("", summary)]
    for part in key.split("."):
        every = part.endswith("[]")
        name = part[:-2] if every else part
        step = []
        for path, value in found:
            if value is None:  # below a null: nothing to check
                continue
            if not isinstance(value, dict) or name not in value:
                raise KeyError(f"{path}.{name}".lstrip("."))
            inner = value[name]
            if every:
                if not isinstance(inner, list):
                    raise KeyError(f"{path}.{name} is no array".lstrip("."))
                step += [(f"{path}.{name}[{i}]", v) for i, v in enumerate(inner)]
            else:
                step.append((f"{path}.{name}", inner))
        found = step
    return found


def problems(summary, table):
    """What a summary lacks or holds of another type, against the table."""
    found = []
    for key, types in table:
        for one in expanded(key):
            try:
                values = values_at(summary, one)
            except KeyError as e:
                found.append(f"missing {e.args[0]}")
                continue
            for path, value in values:
                if isinstance(value, bool) or not isinstance(value, tuple(types)):
                    found.append(f"{path.lstrip('.')}: {type(value).__name__}")
    return found


def core(thresholds):
    """The counts, efficiencies and intervals of every threshold and variant."""
    keys = ("confirmed", "crossings", "efficiency", "low", "high")
    return [(t["threshold"], {v: {k: t[v][k] for k in keys} for v in ("all", "shaper", "sampler")})
            for t in thresholds]


def telo(*args, cwd):
    run = subprocess.run([TELO, *args], capture_output=True, text=True, timeout=300, cwd=cwd)
    if run.returncode != 0:
        raise AssertionError(f"telo {' '.join(args)}: {run.stderr}")
    return run


def setUpModule():
    if not os.access(TELO, os.X_OK):
        raise unittest.SkipTest(f"no telo program at {TELO}")


class SummarySchema(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="telo-summary-schema-")
        d = cls.dir
        for seed in (1, 2):
            telo("simulate", "--out", f"r{seed}.root", "--tracks", "2000", "--seed", str(seed),
                 "--thresholds", "30,50", cwd=d)
        telo("analyse", "r1.root", "r2.root", "--out", "four", cwd=d)
        with open(os.path.join(d, "runs.txt"), "w") as f:
            f.write("file bias\nr1.root 10\nr2.root 20\n")
        telo("campaign", "runs.txt", "--out", "campaign", "--threads", "2", cwd=d)
        # A run of another sensor under test between them.
        telo("simulate", "--out", "r3.root", "--tracks", "2000", "--seed", "3",
             "--sensor-under-test", "2", "--thresholds", "30,50", cwd=d)
        telo("analyse", "r3.root", "--out", "other", cwd=d)
        telo("campaign", "r1.root", "r3.root", "r2.root", "--out", "mixed", "--threads", "2",
             cwd=d)
        with open(os.path.join(d, "six.toml"), "w") as f:
            f.write(TELESCOPE)
        telo("simulate", "--hits", "hits.root", "--geometry", "six.toml", "--crossings", "3000",
             "--thresholds", "30,50", "--beam-spot", "0,0,1.5", cwd=d)
        telo("reconstruct", "hits.root", "--geometry", "six.toml", "--out", "tracks.root", cwd=d)
        telo("analyse", "tracks.root", "--out", "telescope", cwd=d)
        telo("campaign", "tracks.root", "--out", "telescope-campaign", "--threads", "2", cwd=d)
        telo("demo", "--out", "demo", "--tracks", "3000", cwd=d)
        cls.summaries = {}
        for kind in ("four", "telescope", "campaign", "demo", "other", "mixed",
                     "telescope-campaign"):
            with open(os.path.join(d, kind, "summary.json")) as f:
                cls.summaries[kind] = json.load(f)
        cls.table = schema_table()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def test_every_summary_holds_every_key_of_the_table_with_its_type(self):
        self.assertGreater(len(self.table), 40)
        for kind, summary in self.summaries.items():
            with self.subTest(summary=kind):
                self.assertEqual(problems(summary, self.table), [])
        commands = {kind: s["command"] for kind, s in self.summaries.items()}
        self.assertEqual(commands, {"four": "telo analyse", "telescope": "telo analyse",
                                    "campaign": "telo campaign", "demo": "telo demo",
                                    "other": "telo analyse", "mixed": "telo campaign",
                                    "telescope-campaign": "telo campaign"})

    def test_the_schema_named_is_the_tables(self):
        row = next(line for line in open(README) if line.startswith("| `schema` |"))
        name = re.search(r'`"(telo-summary-\d+)"`', row).group(1)
        for kind, summary in self.summaries.items():
            with self.subTest(summary=kind):
                self.assertEqual(summary["schema"], name)

    def test_the_check_finds_a_missing_key_and_a_wrong_type(self):
        summary = json.loads(json.dumps(self.summaries["campaign"]))
        del summary["sensorsUnderTest"][0]["thresholds"][1]["sampler"]["low"]
        summary["warnings"] = [{"code": "few-tracks", "text": 3}]
        summary["provenance"]["description"] = "inline"
        self.assertEqual(problems(summary, self.table), [
            "provenance.description: str",
            "missing sensorsUnderTest[0].thresholds[1].sampler.low",
            "warnings[0].text: int"])

    def test_the_shared_blocks_agree_within_each_summary(self):
        for kind, summary in self.summaries.items():
            with self.subTest(summary=kind):
                blocks = summary["sensorsUnderTest"]
                # The top-level counts are the blocks' summed.
                for key in ("confirmed", "missed"):
                    self.assertEqual(summary[key], sum(b[key] for b in blocks[:1])
                                     if kind.startswith("telescope") else
                                     sum(b[key] for b in blocks))
                # Every threshold's crossings add up to the counted tracks.
                for block in blocks:
                    crossings = sum(t["all"]["crossings"] for t in block["thresholds"])
                    self.assertEqual(crossings, block["confirmed"] + block["missed"])
                    for t in block["thresholds"]:
                        self.assertEqual(t["all"]["crossings"], t["shaper"]["crossings"]
                                         + t["sampler"]["crossings"])
                self.assertEqual(summary["cuts"]["matchRadiusMm"], 0.2)
                self.assertEqual(len(summary["provenance"]["inputs"][0]["md5"]), 32)
        # The campaign's runs are those the four-sensor analysis summed: the
        # same counts per threshold, in the same form.
        four, campaign = self.summaries["four"], self.summaries["campaign"]
        self.assertEqual(core(four["thresholds"]), core(campaign["thresholds"]))
        self.assertEqual([b["sensor"] for b in campaign["sensorsUnderTest"]],
                         [four["sensorUnderTest"]])
        self.assertEqual([r["file"] for r in campaign["sensorsUnderTest"][0]["runs"]],
                         ["r1.root", "r2.root"])
        self.assertEqual([b["sensor"] for b in self.summaries["telescope"]["sensorsUnderTest"]],
                         [7, 8])

    def test_a_campaign_gives_a_block_per_sensor_under_test_of_its_runs(self):
        mixed = self.summaries["mixed"]
        blocks = mixed["sensorsUnderTest"]
        self.assertEqual([(b["sensor"], [r["file"] for r in b["runs"]]) for b in blocks],
                         [(3, ["r1.root", "r2.root"]), (2, ["r3.root"])])
        # Each block counts as telo analyse of its runs.
        for block, analysed in zip(blocks, (self.summaries["four"], self.summaries["other"])):
            with self.subTest(sensor=block["sensor"]):
                self.assertEqual(core(block["thresholds"]), core(analysed["thresholds"]))
                self.assertEqual(block["tracks"], analysed["tracks"])
                self.assertEqual(block["notCounted"], analysed["notCounted"])
        self.assertEqual(mixed["tracks"], sum(b["tracks"] for b in blocks))


if __name__ == "__main__":
    unittest.main()
