"""The layout of every picture the program draws: those of `telo analyse`,
`telo align`, `telo campaign` and `telo reconstruct --pictures`, checked on
the canvases as drawn (TELO_TEST_CANVAS_DIR makes the program write each
canvas beside its picture): the axis ranges hold the data, fitted curves lie
inside the frame, no visible text holds an internal object name, every text
is at least MIN_TEXT_PX pixels high at the saved size, and no legend covers
a data point."""

import math
import os
import re
import subprocess
import tempfile
import unittest

BUILD_DIR = os.environ.get("TELO_BUILD_DIR", "")
SOURCE_DIR = os.environ.get(
    "TELO_SOURCE_DIR", os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
TELO = os.path.join(BUILD_DIR, "apps", "telo")
GEOMETRY = os.path.join(SOURCE_DIR, "examples", "telescope.toml")

# Smallest text height at the picture's saved size, in pixels: ROOT's
# default 0.035 of a 350-pixel pad.
MIN_TEXT_PX = 12
# Names the program gives its objects, never meant to be read: the
# library's histograms ("hResidualXSensor3", "eInPixelEfficiencySensor3"),
# trees ("teloHits"), the program's ("hitmap_sensor1"), copies and fits
# ("..._picture", "..._fit"), ROOT's own ("eff_histo", "hframe").
INTERNAL_NAME = re.compile(r"\bh[A-Z]\w*|\be[A-Z][a-z]\w*|\btelo[A-Z]\w*|\w+_(picture|fit)\b"
                           r"|\w+_sensor\d+\b|\beff_histo\b|\bhframe\b")
# Four fine telescope planes around two sensors under test, the second of
# the fine type too.
TELESCOPE = (
    '[[type]]\nname = "fine"\ncolumns = 1024\nrows = 512\npitch = [0.02, 0.02]\n'
    "thickness = 0.05\n\n"
    + "".join(f'[[sensor]]\nid = {i}\nz = {z}\ntype = "fine"\nresolution = [0.004, 0.004]\n\n'
              for i, z in [(1, 0.0), (2, 20.0)])
    + '[[sensor]]\nid = 7\nz = 40.0\nrole = "under-test"\n\n'
    + '[[sensor]]\nid = 8\nz = 60.0\nrole = "under-test"\ntype = "fine"\n\n'
    + "".join(f'[[sensor]]\nid = {i}\nz = {z}\ntype = "fine"\nresolution = [0.004, 0.004]\n\n'
              for i, z in [(3, 80.0), (4, 100.0)]))
# Share of a histogram's entries that its shown range must hold.
SHOWN_SHARE = 0.99

ROOT = None


def setUpModule():
    global ROOT
    if not os.access(TELO, os.X_OK):
        raise unittest.SkipTest(f"no telo program at {TELO}")
    import ROOT as root  # only here: PyROOT takes a while to load
    root.gROOT.SetBatch(True)
    ROOT = root


def telo(*args, cwd, canvases):
    env = dict(os.environ, TELO_TEST_CANVAS_DIR=canvases)
    run = subprocess.run([TELO, *args], capture_output=True, text=True, timeout=300, cwd=cwd,
                         env=env)
    assert run.returncode == 0, run.stderr
    return run


def pads(canvas):
    """The canvas and every pad in it, each with its width and height in
    pixels at the saved size."""
    found = []

    def walk(pad):
        width = canvas.GetWw() * pad.GetAbsWNDC()
        height = canvas.GetWh() * pad.GetAbsHNDC()
        found.append((pad, width, height))
        for o in pad.GetListOfPrimitives():
            if o.InheritsFrom("TPad"):
                walk(o)

    walk(canvas)
    return found


def primitives(pad):
    return [o for o in pad.GetListOfPrimitives() if not o.InheritsFrom("TPad")]


def drawn_histogram(pad):
    """The histogram that makes a pad's frame, or None."""
    for o in primitives(pad):
        if o.InheritsFrom("TH1"):
            return o
        if o.InheritsFrom("TMultiGraph") and o.GetHistogram():
            return o.GetHistogram()
    return None


def points(pad):
    """Every data point drawn on a pad as (x, y) in its user coordinates:
    the efficiencies of TEfficiency curves and the points of graphs."""
    found = []
    for o in primitives(pad):
        graphs = []
        if o.InheritsFrom("TEfficiency") and o.GetDimension() == 1:
            total = o.GetTotalHistogram()
            found += [(total.GetBinCenter(b), o.GetEfficiency(b))
                      for b in range(1, total.GetNbinsX() + 1) if total.GetBinContent(b) > 0]
        elif o.InheritsFrom("TMultiGraph"):
            graphs = list(o.GetListOfGraphs())
        elif o.InheritsFrom("TGraph"):
            graphs = [o]
        for g in graphs:
            found += [(g.GetPointX(i), g.GetPointY(i)) for i in range(g.GetN())]
    return found


def visible_texts(pad):
    """Every text a reader sees on a pad."""
    texts = []
    for o in primitives(pad):
        if o.InheritsFrom("TH1") or o.InheritsFrom("TMultiGraph"):
            h = o if o.InheritsFrom("TH1") else o.GetHistogram()
            texts.append(o.GetTitle())
            if h:
                texts += [h.GetXaxis().GetTitle(), h.GetYaxis().GetTitle()]
                if h.GetDimension() == 2:
                    texts.append(h.GetZaxis().GetTitle())
                for f in h.GetListOfFunctions():
                    if f.InheritsFrom("TPaveText"):
                        texts += [line.GetTitle() for line in f.GetListOfLines()]
        elif o.InheritsFrom("TLegend"):
            texts += [entry.GetLabel() for entry in o.GetListOfPrimitives()]
        elif o.InheritsFrom("TPaveText"):
            texts += [line.GetTitle() for line in o.GetListOfLines()]
        elif o.InheritsFrom("TText"):
            texts.append(o.GetTitle())
    return texts


def text_sizes(pad):
    """(what, size as a fraction of the pad) of every text of a fixed size."""
    sizes = []
    h = drawn_histogram(pad)
    if h:
        axes = [("x", h.GetXaxis()), ("y", h.GetYaxis())]
        if h.GetDimension() == 2:
            axes.append(("z", h.GetZaxis()))
        for name, axis in axes:
            sizes += [(f"{name} labels", axis.GetLabelSize()),
                      (f"{name} title", axis.GetTitleSize())]
    for o in primitives(pad):
        if o.InheritsFrom("TLatex") or (o.InheritsFrom("TLegend") and o.GetTextSize() > 0):
            sizes.append((f"{o.ClassName()} {o.GetTitle()!r}", o.GetTextSize()))
    return sizes


def shown_range(axis):
    return axis.GetBinLowEdge(axis.GetFirst()), axis.GetBinUpEdge(axis.GetLast())


class PictureLayout(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory()
        tmp = cls.dir.name
        cls.canvases = {}

        def draw(command, *args, label=None):
            label = label or command
            folder = os.path.join(tmp, "canvases-" + label)
            os.makedirs(folder, exist_ok=True)
            telo(command, *args, cwd=tmp, canvases=folder)
            for name in sorted(os.listdir(folder)):
                cls.canvases[f"{label} {name[:-len('.root')]}"] = os.path.join(folder, name)

        for seed in (1, 2, 3):
            telo("simulate", "--out", f"r{seed}.root", "--tracks", "5000", "--seed", str(seed),
                 cwd=tmp, canvases=tmp)
        draw("analyse", "r1.root", "--out", "a")
        draw("align", "r1.root", "--geometry", GEOMETRY, "--out", "g.toml", "--plots", "al")
        with open(os.path.join(tmp, "runs.txt"), "w") as f:
            f.write("file bias\nr1.root 10\nr2.root 20\nr3.root 40\n")
        draw("campaign", "runs.txt", "--out", "c", "--threads", "2")
        telo("simulate", "--hits", "h.root", "--crossings", "5000", "--write-geometry", "h.toml",
             cwd=tmp, canvases=tmp)
        with open(os.path.join(tmp, "h.toml"), "a") as f:
            f.write("\n[[mask]]\nsensor = 2\npixels = [[3, 4], [150, 160]]\ncolumns = [7]\n")
        draw("reconstruct", "h.root", "--geometry", "h.toml", "--out", "t.root", "--pictures", "p")
        # A telescope track file of two sensors under test, one of a fine type.
        with open(os.path.join(tmp, "six.toml"), "w") as f:
            f.write(TELESCOPE)
        telo("simulate", "--hits", "six.root", "--geometry", "six.toml", "--crossings", "6000",
             "--thresholds", "30,50", "--beam-spot", "0,0,1.5", cwd=tmp, canvases=tmp)
        telo("reconstruct", "six.root", "--geometry", "six.toml", "--out", "six-tracks.root",
             cwd=tmp, canvases=tmp)
        draw("analyse", "six-tracks.root", "--out", "six", label="analyse-telescope")
        draw("campaign", "six-tracks.root", "--out", "six-c", "--threads", "2",
             label="campaign-telescope")
        cls.files = {name: ROOT.TFile.Open(path) for name, path in cls.canvases.items()}

    @classmethod
    def tearDownClass(cls):
        for f in cls.files.values():
            f.Close()
        cls.dir.cleanup()

    def each_pad(self):
        for name, f in sorted(self.files.items()):
            canvas = f.Get("canvas")
            for pad, width, height in pads(canvas):
                yield name, pad, width, height

    def test_every_picture_of_every_command_is_checked(self):
        names = set(self.canvases)
        expected = {f"analyse {p}.png" for p in (
            "efficiency", "efficiency_xy", "efficiency_xy_mm", "in_pixel_efficiency",
            "group_efficiency", "inefficiency_xy", "residuals_dut", "fourth_hit_residuals",
            "residuals", "dead_area_mask", "residuals_by_cluster_size", "cluster_size_in_pixel")}
        expected |= {f"align alignment_sensor{s}.png" for s in (1, 2, 3, 4)}
        expected |= {f"analyse-telescope {p}_dut{d}.png" for d in (7, 8) for p in (
            "efficiency", "efficiency_xy", "efficiency_xy_mm", "in_pixel_efficiency",
            "group_efficiency", "residuals_dut", "residuals_by_cluster_size",
            "cluster_size_in_pixel")}
        expected |= {"campaign efficiency.png", "campaign efficiency_vs_bias.png"}
        expected |= {f"campaign-telescope efficiency_dut{d}.png" for d in (7, 8)}
        expected |= {f"reconstruct {p}_sensor{s}.png" for p in ("hitmap", "cluster_size")
                     for s in (1, 2, 3, 4)}
        self.assertEqual(names, expected)

    def test_no_visible_text_holds_an_internal_name(self):
        for name, pad, _, _ in self.each_pad():
            for text in visible_texts(pad):
                with self.subTest(picture=name, text=text):
                    self.assertIsNone(INTERNAL_NAME.search(text))

    def test_every_text_is_readable_at_the_saved_size(self):
        for name, pad, width, height in self.each_pad():
            for what, size in text_sizes(pad):
                with self.subTest(picture=name, pad=pad.GetName(), text=what):
                    # ROOT's text sizes are fractions of the pad's smaller side.
                    self.assertGreaterEqual(size * min(width, height), MIN_TEXT_PX)

    def test_axis_ranges_hold_the_data(self):
        for name, pad, _, _ in self.each_pad():
            with self.subTest(picture=name, pad=pad.GetName()):
                # Points (efficiencies, graphs) inside the frame.
                for x, y in points(pad):
                    if pad.GetLogy():
                        y = math.log10(y) if y > 0 else -math.inf
                    self.assertTrue(pad.GetUxmin() <= x <= pad.GetUxmax()
                                    and pad.GetUymin() <= y <= pad.GetUymax(), (x, y))
                h = drawn_histogram(pad)
                if h is None or h.GetName() == "hframe" or h.InheritsFrom("TMultiGraph") \
                        or not h.GetEntries():
                    continue
                # A histogram zoomed onto part of its axes shows its entries,
                # zoomed from the data.
                axes = [h.GetXaxis()] + ([h.GetYaxis()] if h.GetDimension() == 2 else [])
                for axis in axes:
                    first, last = axis.GetFirst(), axis.GetLast()
                    if (first, last) == (1, axis.GetNbins()):
                        continue
                    other = h.GetYaxis() if axis is h.GetXaxis() else h.GetXaxis()
                    cells = range(1, other.GetNbins() + 1) if h.GetDimension() == 2 else [0]
                    everything = shown = 0
                    for b in range(1, axis.GetNbins() + 1):
                        content = sum(max(0, h.GetBinContent(b, c) if axis is h.GetXaxis()
                                          else h.GetBinContent(c, b)) for c in cells) \
                            if h.GetDimension() == 2 else max(0, h.GetBinContent(b))
                        everything += content
                        shown += content if first <= b <= last else 0
                    self.assertGreaterEqual(shown, SHOWN_SHARE * everything, axis.GetName())
                    low, high = shown_range(axis)
                    spread = h.GetStdDev(1 if axis is h.GetXaxis() else 2)
                    self.assertLessEqual(high - low, 20 * spread + 2 * axis.GetBinWidth(1),
                                         axis.GetName())
                if h.GetDimension() == 1:
                    first, last = h.GetXaxis().GetFirst(), h.GetXaxis().GetLast()
                    highest = max(h.GetBinContent(b) for b in range(first, last + 1))
                    self.assertGreaterEqual(pad.GetUymax(), highest)

    def test_residual_pictures_are_zoomed_onto_their_data(self):
        zoomed = 0
        for name, pad, _, _ in self.each_pad():
            h = drawn_histogram(pad)
            if h is None or "residual" not in h.GetTitle().lower():
                continue
            with self.subTest(picture=name, pad=pad.GetName()):
                low, high = shown_range(h.GetXaxis())
                self.assertLess(high - low, 1.0 if "mm" in h.GetXaxis().GetTitle() else 1000)
                zoomed += 1
        self.assertGreaterEqual(zoomed, 2 + 16 + 1 + 4)

    def test_fitted_curves_lie_inside_the_frame(self):
        curves = 0
        for name, pad, _, _ in self.each_pad():
            h = drawn_histogram(pad)
            for f in primitives(pad):
                if not f.InheritsFrom("TF1"):
                    continue
                curves += 1
                with self.subTest(picture=name, pad=pad.GetName(), curve=f.GetName()):
                    low, high = shown_range(h.GetXaxis())
                    self.assertGreaterEqual(f.GetXmin(), low - 1e-9)
                    self.assertLessEqual(f.GetXmax(), high + 1e-9)
                    peak = f.GetMaximum(f.GetXmin(), f.GetXmax())
                    self.assertLessEqual(peak, h.GetMaximum())
                    self.assertGreaterEqual(f.GetMinimum(f.GetXmin(), f.GetXmax()),
                                            min(h.GetMinimum(), 0))
        self.assertGreater(curves, 0)

    def test_no_legend_covers_a_data_point(self):
        legends = 0
        for name, pad, _, _ in self.each_pad():
            for legend in primitives(pad):
                if not legend.InheritsFrom("TLegend"):
                    continue
                legends += 1
                with self.subTest(picture=name, pad=pad.GetName()):
                    x1, x2 = pad.GetX1(), pad.GetX2()
                    y1, y2 = pad.GetY1(), pad.GetY2()
                    for x, y in points(pad):
                        if pad.GetLogy():
                            y = math.log10(y) if y > 0 else y1
                        u, v = (x - x1) / (x2 - x1), (y - y1) / (y2 - y1)
                        inside = (legend.GetX1NDC() <= u <= legend.GetX2NDC()
                                  and legend.GetY1NDC() <= v <= legend.GetY2NDC())
                        self.assertFalse(inside, (x, y))
        self.assertGreaterEqual(legends, 3)

    def test_hit_maps_mark_exactly_the_masked_pixels(self):
        masked = {(3, 4), (150, 160)} | {(7, row) for row in range(168)}
        for s in (1, 2, 3, 4):
            with self.subTest(sensor=s):
                canvas = self.files[f"reconstruct hitmap_sensor{s}.png"].Get("canvas")
                marks = [o for o in primitives(canvas) if o.InheritsFrom("TGraph")]
                h = drawn_histogram(canvas)
                if s != 2:
                    self.assertEqual(marks, [])
                    self.assertIn("no pixel masked", h.GetTitle())
                    continue
                self.assertEqual(len(marks), 1)
                self.assertEqual({(g[0] - 0.5, g[1] - 0.5) for g in points(canvas)}, masked)
                self.assertEqual(marks[0].GetMarkerColor(), ROOT.kRed + 1)
                self.assertIn(f"{len(masked)} masked pixels marked by red crosses", h.GetTitle())


if __name__ == "__main__":
    unittest.main()
