/*
 * Turns the summaries of a finished campaign into summary.json, campaign.csv, campaign.root,
 * pictures and a printed table. write() puts the files into a staging directory and hands back the
 * paths they will have in the final one. The outputs draw on the same counts per run, per setting
 * value and for the whole campaign, through shared helpers that build JSON blocks, efficiency
 * curves and S-curve fits. A list of sensors under test, each with its own summary, repeats the
 * output per sensor; without one, mySummary alone is reported.
 */
#include "campaign/TeloCampaignReport.h"

#include <TCanvas.h>
#include <TEfficiency.h>
#include <TF1.h>
#include <TFile.h>
#include <TGraphAsymmErrors.h>
#include <TH1D.h>
#include <TH1F.h>
#include <TLegend.h>
#include <TMultiGraph.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <ostream>
#include <set>
#include <sstream>
#include <stdexcept>

#include "TeloSkipReasons.h"
#include "analysis/TeloEfficiencyRows.h"
#include "analysis/TeloSCurveFit.h"
#include "analysis/TeloSummarySchema.h"
#include "support/TeloInterruption.h"
#include "support/TeloOutputFiles.h"
#include "support/TeloPictures.h"
#include "support/TeloReportNumbers.h"
#include "support/TeloRootQuiet.h"
#include "support/TeloTextTable.h"

namespace {

// A setting's name and axis title: a unit in brackets after the name in the
// run list's header ("bias[V]") gives the axis "bias (V)".
struct SettingLabel {
  std::string name;
  std::string axis;
};

// Needs a name before the bracket, at least one character inside and a closing bracket at the very
// end; any other text serves as both name and axis title. For "bias[V]" the bracket is at 4 and
// the size is 7, so one character from position 5 is the unit.
SettingLabel settingLabel(const std::string& setting) {
  const std::size_t open = setting.find('[');
  if (open == std::string::npos || open == 0 || setting.size() < open + 3 || setting.back() != ']')
    return SettingLabel{setting, setting};
  const std::string name = setting.substr(0, open);
  return SettingLabel{name,
                      name + " (" + setting.substr(open + 1, setting.size() - open - 2) + ")"};
}

using Summary = TeloCampaignSummary;
using json = nlohmann::json;
using teloReportNumbers::fixed;
using teloReportNumbers::jsonNumber;

// Widest threshold range that the curves bin one threshold per bin.
constexpr unsigned int kMaxThresholdSpan = 100000;
// Indexed by pixel variant in the efficiency picture and by threshold, wrapping round after the
// eighth, in the pictures against a setting.
constexpr int kColours[] = {kBlack,       kBlue + 1,   kRed + 1,  kGreen + 2,
                            kMagenta + 1, kOrange + 7, kCyan + 2, kViolet + 1};

// A flat list with one object per threshold and variant, where thresholdsJson nests the variants
// under their threshold.
json efficienciesOf(const Summary::Group& group) {
  json list = json::array();
  for (const Summary::Efficiency& e : group.efficiencies)
    list.push_back({{"threshold", e.threshold},
                    {"pixels", teloPixelVariantName(e.variant)},
                    {"confirmed", e.confirms},
                    {"crossings", e.crossings},
                    {"efficiency", jsonNumber(e.efficiency)},
                    {"low", jsonNumber(e.low)},
                    {"high", jsonNumber(e.high)}});
  return list;
}

// A group's efficiencies per threshold, each pixel variant's counts under
// its name, as the analyses' summaries give them.
json thresholdsJson(const Summary::Group& group) {
  json list = json::array();
  for (const Summary::Efficiency& e : group.efficiencies) {
    // A new object starts when the threshold differs from the last one's, so the variants of a
    // threshold must be neighbours in the group. Entries at 10, 10, 12 give two objects.
    if (list.empty() || list.back()["threshold"] != e.threshold)
      list.push_back({{"threshold", e.threshold}});
    list.back()[teloPixelVariantName(e.variant)] =
        teloEfficiencyRows::countsJson(e.confirms, e.crossings, e.efficiency, e.low, e.high);
  }
  return list;
}

// The tracks of these runs (indices into the run list) summed: {"tracks",
// "confirmed", "missed", "notCounted"}.
json trackCountsOf(const Summary& summary, const std::vector<std::size_t>& runs) {
  Summary::Tracks sum;
  for (std::size_t r : runs) {
    const Summary::Tracks& t = summary.tracks()[r];
    sum.total += t.total;
    sum.confirmed += t.confirmed;
    sum.missed += t.missed;
    // The position in skipped is the numeric value of the TeloSkipReason, which the lookup below
    // relies on.
    for (std::size_t k = 0; k < TeloSkipReasons::kValues; ++k) sum.skipped[k] += t.skipped[k];
  }
  return {{"tracks", sum.total},
          {"confirmed", sum.confirmed},
          {"missed", sum.missed},
          {"notCounted", teloSummarySchema::notCounted([&sum](TeloSkipReason reason) {
             return static_cast<std::uint64_t>(sum.skipped[static_cast<std::size_t>(reason)]);
           })}};
}

// Quotes a field that holds a comma, a quote or a line break, and doubles the quotes inside it:
// a"b becomes "a""b". Other text passes unchanged.
std::string csvField(const std::string& text) {
  if (text.find_first_of(",\"\n\r") == std::string::npos) return text;
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + "\"";
}

// Seventeen significant digits are enough to read the same double back. A value that is not finite
// becomes an empty field.
std::string exact(double v) {
  if (!std::isfinite(v)) return "";
  std::ostringstream s;
  s << std::setprecision(17) << v;
  return s.str();
}

// The thresholds of a group, ascending.
std::vector<unsigned int> thresholdsOf(const Summary::Group& group) {
  // The set sorts the thresholds and drops the repeats that come from a threshold having an entry
  // per variant.
  std::set<unsigned int> set;
  for (const auto& e : group.efficiencies) set.insert(e.threshold);
  return {set.begin(), set.end()};
}

// Null when the group has no such entry. The pointer leads into the group's own list and is good
// only as long as that list is unchanged.
const Summary::Efficiency* find(const Summary::Group& group, unsigned int threshold,
                                TeloPixelVariant v) {
  for (const auto& e : group.efficiencies)
    if (e.threshold == threshold && e.variant == v) return &e;
  return nullptr;
}

// The S-curve through a group's efficiencies of one pixel variant against
// the thresholds in its data.
TeloSCurveFit sCurveOf(const Summary::Group& group, TeloPixelVariant v) {
  std::vector<TeloSCurvePoint> points;
  for (const auto& e : group.efficiencies)
    if (e.variant == v) points.push_back({double(e.threshold), e.confirms, e.crossings});
  return TeloSCurveFit::of(points);
}

// Every variant gets its key, whether or not its fit converged.
json sCurvesOf(const Summary::Group& group) {
  json curves = json::object();
  for (TeloPixelVariant v : kTeloPixelVariants)
    curves[teloPixelVariantName(v)] = sCurveOf(group, v).json();
  return curves;
}

// Whether a run setting is a threshold ("threshold", "Threshold[DAC]"): the
// campaign then fits an S-curve against its values.
bool isThresholdSetting(const std::string& setting) {
  std::string name = settingLabel(setting).name;
  // std::tolower is undefined for negative values, which a plain char may hold, hence the cast.
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name == "threshold";
}

// The S-curve of one pixel variant against the values of a threshold
// setting: each value's crossings and confirmations over every threshold of
// its data (a scan that sets the threshold run by run records one there,
// often 0).
TeloSCurveFit settingSCurveOf(const std::vector<Summary::Group>& groups, TeloPixelVariant v) {
  std::vector<TeloSCurvePoint> points;
  for (const Summary::Group& g : groups) {
    // Counts are added rather than ratios averaged, so larger samples weigh more: 90 of 100 and 10
    // of 50 make 100 of 150. A value without entries still gives a point, with zero counts.
    TeloSCurvePoint point{g.value, 0, 0};
    for (const auto& e : g.efficiencies)
      if (e.variant == v) {
        point.confirmed += e.confirms;
        point.total += e.crossings;
      }
    points.push_back(point);
  }
  return TeloSCurveFit::of(points);
}

// The converged fit drawn as a line of colour over low-high, owned by the
// pad; null for a fit that did not converge.
TF1* drawFit(const TeloSCurveFit& fit, const std::string& name, int colour, double low,
             double high) {
  if (!fit.ok()) return nullptr;
  // The fit is captured by value because the pad evaluates the function when it paints, after this
  // call has returned.
  auto* line = new TF1(
      name.c_str(), [fit](double* x, double*) { return fit.efficiencyAt(x[0]); }, low, high, 0);
  line->SetNpx(400);
  line->SetLineColor(colour);
  line->SetLineWidth(1);
  // Hands the line to the pad, which deletes it when it is cleared; the caller must not.
  line->SetBit(TObject::kCanDelete);
  line->Draw("SAME");
  return line;
}

// The campaign's efficiency against threshold for one pixel variant, one
// threshold per bin, from its counts.
std::unique_ptr<TEfficiency> curveOf(const Summary::Group& group, TeloPixelVariant v,
                                     double confidenceLevel, const std::string& suffix = "") {
  // Gives null when the group has no thresholds or they span too wide a range. Neither test looks
  // at the variant, so for one group all variants give a curve or none does.
  const std::vector<unsigned int> thresholds = thresholdsOf(group);
  if (thresholds.empty()) return nullptr;
  const unsigned int low = thresholds.front(), high = thresholds.back();
  if (high - low > kMaxThresholdSpan) return nullptr;
  // Indexed by the numeric value of the variant, so this order has to follow the enum.
  const char* const names[] = {"eCampaignEfficiency", "eCampaignShaperEfficiency",
                               "eCampaignSamplerEfficiency"};
  // Each bin is centred on a whole threshold. Thresholds 10 to 12 make 3 bins from 9.5 to 12.5,
  // and 12 falls into bin 12 - 10 + 1 = 3. Thresholds in between that have no data stay at zero
  // crossings.
  const int bins = static_cast<int>(high - low) + 1;
  TH1D total("total", "", bins, low - 0.5, high + 0.5),
      passed("passed", "", bins, low - 0.5, high + 0.5);
  // These are local objects, so ROOT's current directory must not keep them in its list.
  total.SetDirectory(nullptr);
  passed.SetDirectory(nullptr);
  for (const auto& e : group.efficiencies)
    if (e.variant == v) {
      const int bin = static_cast<int>(e.threshold - low) + 1;
      total.SetBinContent(bin, static_cast<double>(e.crossings));
      passed.SetBinContent(bin, static_cast<double>(e.confirms));
    }
  // TEfficiency makes its own copies of both histograms, and accepts them only if no bin has more
  // passed than total.
  auto curve = std::make_unique<TEfficiency>(passed, total);
  curve->SetDirectory(nullptr);
  curve->SetName((names[static_cast<int>(v)] + suffix).c_str());
  curve->SetTitle((std::string("Campaign efficiency (") + teloPixelVariantName(v) +
                   " pixels);Threshold;Efficiency")
                      .c_str());
  // Clopper-Pearson intervals, at the confidence level set next.
  curve->SetStatisticOption(TEfficiency::kFCP);
  curve->SetConfidenceLevel(confidenceLevel);
  return curve;
}

}  // namespace

TeloCampaignReport::TeloCampaignReport(const TeloCampaignSummary& summary,
                                       const TeloCampaignGraph::Results& results, Settings settings)
    : mySummary(summary), myResults(results), mySettings(std::move(settings)) {}

// An empty list throws std::out_of_range from at(0). mySummary reads the list that mySensors moves
// away, so it has to be initialised first; members are initialised in the order the class declares
// them, not in the order written here.
TeloCampaignReport::TeloCampaignReport(std::vector<SensorUnderTest> sensors,
                                       const TeloCampaignGraph::Results& results, Settings settings)
    : mySummary(*sensors.at(0).summary),
      myResults(results),
      mySettings(std::move(settings)),
      mySensors(std::move(sensors)) {}

// Replaces each character other than letters, digits, '-' and '_', so "bias V/2" becomes
// "bias_V_2". Different settings can end up with the same name; writePicturesOf() tells them
// apart.
std::string TeloCampaignReport::safeName(const std::string& setting) {
  std::string name;
  for (char c : setting)
    name += std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' ? c : '_';
  return name.empty() ? "_" : name;
}

std::vector<std::string> TeloCampaignReport::write(const std::string& staging,
                                                   const std::string& dir) const {
  // Everything below is written under staging, and moving it to dir is left to the caller.
  const auto path = [&](const char* name) {
    return (std::filesystem::path(staging) / name).string();
  };
  std::vector<std::string> written;
  teloOutputFiles::writeWhole(path("summary.json"), [this](std::ostream& s) { writeJson(s); });
  written.push_back(path("summary.json"));
  teloOutputFiles::writeWhole(path("campaign.csv"), [this](std::ostream& s) { writeCsv(s); });
  written.push_back(path("campaign.csv"));
  writeRoot(path("campaign.root"));
  written.push_back(path("campaign.root"));
  for (const std::string& p : writePictures(staging)) written.push_back(p);
  // Keeps the file name and changes the directory, so that the caller gets the final places and
  // not the staging ones.
  for (std::string& p : written)
    p = (std::filesystem::path(dir) / std::filesystem::path(p).filename()).string();
  return written;
}

std::vector<std::string> TeloCampaignReport::outputNames() {
  return {"summary.json", "campaign.csv", "campaign.root", "efficiency.png"};
}

// These must follow the names that writePicturesOf() builds. The '*' in the second one also takes
// in a "_dut" ending.
std::vector<std::string> TeloCampaignReport::outputPatterns() {
  return {"efficiency.png", "efficiency_vs_*.png", "efficiency_dut*.png"};
}

namespace {

// What summary.json says of one sensor under test: every run, every
// setting value, the S-curves against a threshold setting and the whole
// campaign.
json blockOf(const Summary& summary) {
  // One index r addresses the run list, the tracks, the per-run groups and the residual means, so
  // all four must hold the runs in the same order.
  const TeloRunList& list = summary.runList();
  json runs = json::array();
  for (std::size_t r = 0; r < list.runs().size(); ++r) {
    json settings = json::object();
    for (std::size_t i = 0; i < list.settingNames().size(); ++i)
      settings[list.settingNames()[i]] = list.runs()[r].settings[i];
    const Summary::Tracks& t = summary.tracks()[r];
    json tracks = {{"total", t.total}, {"confirmed", t.confirmed}, {"missed", t.missed}};
    for (const auto& skip : TeloSkipReasons::kReasons)
      tracks[skip.campaignKey] = t.skipped[static_cast<std::size_t>(skip.reason)];
    // The factor 1e3 on the residual means turns millimetres into micrometres: 0.005 is written as
    // 5.
    runs.push_back({{"file", list.runs()[r].file},
                    {"settings", settings},
                    {"tracks", tracks},
                    {"efficiencies", efficienciesOf(summary.perRun()[r])},
                    {"sCurves", sCurvesOf(summary.perRun()[r])},
                    {"residualMeanUm",
                     {{"x", jsonNumber(1e3 * summary.residualMeans()[r].first)},
                      {"y", jsonNumber(1e3 * summary.residualMeans()[r].second)}}}});
  }
  json bySetting = json::object();
  for (const auto& setting : summary.perSetting()) {
    json groups = json::array();
    for (const Summary::Group& g : setting.second) {
      json files = json::array();
      // A group stores run indices; the file names are written so that a reader needs no knowledge
      // of the order.
      for (std::size_t r : g.runs) files.push_back(list.runs()[r].file);
      groups.push_back({{"value", g.value}, {"runs", files}, {"efficiencies", efficienciesOf(g)}});
    }
    bySetting[setting.first] = groups;
  }
  json settingSCurves = json::object();
  for (const auto& setting : summary.perSetting()) {
    // A setting of another kind gets no key here, so the object is empty for a campaign that scans
    // no threshold.
    if (!isThresholdSetting(setting.first)) continue;
    json curves = json::object();
    for (TeloPixelVariant v : kTeloPixelVariants)
      curves[teloPixelVariantName(v)] = settingSCurveOf(setting.second, v).json();
    settingSCurves[setting.first] = curves;
  }
  unsigned long long tracks = 0;
  for (const auto& t : summary.tracks()) tracks += t.total;
  return {{"runs", runs},
          {"settings", bySetting},
          {"settingSCurves", settingSCurves},
          {"campaign",
           {{"tracks", tracks},
            {"efficiencies", efficienciesOf(summary.campaign())},
            {"sCurves", sCurvesOf(summary.campaign())}}}};
}

// The counts of the runs of summary in the form of every summary's blocks:
// tracks, confirmed, missed, not counted by reason, per threshold and the
// S-curves.
json countsBlockOf(const Summary& summary, const std::vector<std::size_t>& runs,
                   const Summary::Group& group) {
  // runs and group must describe the same set of runs: the track counts come from the first, the
  // thresholds and fits from the second.
  json block = json::object();
  const json counts = trackCountsOf(summary, runs);
  for (const char* key : {"tracks", "confirmed", "missed", "notCounted"}) block[key] = counts[key];
  block["thresholds"] = thresholdsJson(group);
  block["sCurves"] = sCurvesOf(group);
  return block;
}

}  // namespace

void TeloCampaignReport::writeJson(std::ostream& s) const {
  const TeloEfficiencyCuts& cuts = mySettings.cuts;
  // The cuts stand under two spellings, such as match_radius_mm and matchRadiusMm, with equal
  // values. A change to one must be made to the other, or readers of the two would disagree.
  json summary = {{"schema", teloSummarySchema::kName},
                  {"command", "telo campaign"},
                  {"engine", mySettings.engine},
                  {"cuts",
                   {{"match_radius_mm", cuts.matchRadius},
                    {"edge_pixels", cuts.edgePixels},
                    {"min_prob", cuts.minProb},
                    {"max_slope_mrad", jsonNumber(cuts.maxSlopeMrad)},
                    {"confidence_level", cuts.confidenceLevel},
                    {"matchRadiusMm", cuts.matchRadius},
                    {"edgePixels", cuts.edgePixels},
                    {"minProb", cuts.minProb},
                    {"maxSlopeMrad", jsonNumber(cuts.maxSlopeMrad)}}},
                  {"confidenceLevel", cuts.confidenceLevel},
                  {"sensorsUnderTest", sensorBlocks()},
                  {"skipped_runs", mySettings.skipped},
                  {"warnings", mySettings.warnings},
                  {"provenance", mySettings.provenance}};
  // The first sensor under test's numbers under the top-level keys.
  summary.update(countsBlockOf(mySummary, mySummary.campaign().runs, mySummary.campaign()));
  // update() overwrites keys that exist already. The two blocks and the keys above have no name in
  // common, and a new key must keep it that way or it would silently replace another.
  summary.update(blockOf(mySummary));
  s << summary.dump(2) << "\n";
}

nlohmann::json TeloCampaignReport::sensorBlocks() const {
  json blocks = json::array();
  // Telescope track files: every sensor under test has its own summary of
  // every run.
  for (const SensorUnderTest& sensor : mySensors) {
    json block = {{"sensor", sensor.id}};
    // Unlike the top level, which describes the first sensor, each block takes its counts from its
    // own sensor's summary.
    block.update(countsBlockOf(*sensor.summary, sensor.summary->campaign().runs,
                               sensor.summary->campaign()));
    block.update(blockOf(*sensor.summary));
    blocks.push_back(block);
  }
  if (!mySensors.empty()) return blocks;
  // Four-sensor runs name their sensor under test each: the runs of each,
  // in the order of its first run.
  std::vector<std::pair<unsigned int, std::vector<std::size_t>>> bySensor;
  // The position in sensorsUnderTest is the run's index. Sensors 7, 5, 7 give sensor 7 the runs 0
  // and 2, and sensor 5 the run 1.
  for (std::size_t r = 0; r < mySettings.sensorsUnderTest.size(); ++r) {
    const unsigned int id = mySettings.sensorsUnderTest[r];
    auto found = std::find_if(bySensor.begin(), bySensor.end(),
                              [id](const auto& entry) { return entry.first == id; });
    // insert() returns the place of the new element; the old iterator may be invalid once the
    // vector has grown.
    if (found == bySensor.end()) found = bySensor.insert(bySensor.end(), {id, {}});
    found->second.push_back(r);
  }
  // Built once and then picked from by index, so sensorsUnderTest must not be longer than the run
  // list.
  const json allRuns = blockOf(mySummary)["runs"];
  for (const auto& entry : bySensor) {
    json runs = json::array();
    for (std::size_t r : entry.second) runs.push_back(allRuns[r]);
    json block = {{"sensor", entry.first}, {"runs", runs}};
    // The counts and fits are made anew over this sensor's runs alone, as the campaign's group
    // mixes all sensors.
    block.update(countsBlockOf(mySummary, entry.second, mySummary.groupOfRuns(entry.second)));
    blocks.push_back(block);
  }
  return blocks;
}

void TeloCampaignReport::writeCsv(std::ostream& s) const {
  const TeloRunList& list = mySummary.runList();
  // With two sensors under test or more, a row per sensor and run.
  const bool perSensor = mySensors.size() > 1;
  std::vector<SensorUnderTest> sensors = mySensors;
  // With no list, the one summary is wrapped as a sensor so that the loops below serve both cases.
  // Its id 0 is never printed, because perSensor is false then.
  if (sensors.empty()) sensors.push_back({0, &mySummary, ""});
  // The columns come from the thresholds of all sensors together, so every row has the same
  // columns even if one sensor lacks a threshold.
  std::set<unsigned int> thresholdSet;
  for (const SensorUnderTest& sensor : sensors)
    for (unsigned int t : thresholdsOf(sensor.summary->campaign())) thresholdSet.insert(t);
  const std::vector<unsigned int> thresholds(thresholdSet.begin(), thresholdSet.end());
  if (perSensor) s << "sensor,";
  s << "file";
  for (const std::string& name : list.settingNames()) s << "," << csvField(name);
  s << ",tracks,confirmed,missed";
  // Five columns per threshold and variant, so two thresholds add ten for each variant. The rows
  // below must loop in the same order, threshold outside and variant inside.
  for (unsigned int t : thresholds)
    for (TeloPixelVariant v : kTeloPixelVariants) {
      const std::string suffix = "_" + std::to_string(t) + "_" + teloPixelVariantName(v);
      s << ",confirmed" << suffix << ",crossings" << suffix << ",efficiency" << suffix << ",low"
        << suffix << ",high" << suffix;
    }
  s << "\n";
  for (const SensorUnderTest& sensor : sensors)
    for (std::size_t r = 0; r < list.runs().size(); ++r) {
      if (perSensor) s << sensor.id << ",";
      s << csvField(list.runs()[r].file);
      for (double value : list.runs()[r].settings) s << "," << exact(value);
      const Summary::Tracks& t = sensor.summary->tracks()[r];
      s << "," << t.total << "," << t.confirmed << "," << t.missed;
      for (unsigned int threshold : thresholds)
        for (TeloPixelVariant v : kTeloPixelVariants) {
          // A run without this threshold or variant writes five commas, which leaves its five
          // fields empty and keeps the later columns in place.
          const Summary::Efficiency* e = find(sensor.summary->perRun()[r], threshold, v);
          if (e)
            s << "," << e->confirms << "," << e->crossings << "," << exact(e->efficiency) << ","
              << exact(e->low) << "," << exact(e->high);
          else
            s << ",,,,,";
        }
      s << "\n";
    }
}

void TeloCampaignReport::writeRoot(const std::string& path) const {
  teloOutputFiles::writeRootWhole(path, [this](TFile& file) {
    bool ok = true;
    // The write stands to the left of the && so that it runs even after an earlier one failed.
    // WriteTObject gives the bytes written, and zero means failure.
    for (const auto& object : myResults) ok = file.WriteTObject(object.get()) > 0 && ok;
    std::vector<SensorUnderTest> sensors = mySensors;
    if (sensors.empty()) sensors.push_back({0, &mySummary, ""});
    for (const SensorUnderTest& sensor : sensors)
      for (TeloPixelVariant v : kTeloPixelVariants) {
        // The suffix keeps the curves of several sensors apart, since they go into the same file
        // under otherwise equal names.
        const auto curve =
            curveOf(sensor.summary->campaign(), v, mySettings.cuts.confidenceLevel, sensor.suffix);
        // A group without a curve is left out and does not count as a failure.
        if (curve) ok = file.WriteTObject(curve.get()) > 0 && ok;
      }
    return ok;
  });
}

std::vector<std::string> TeloCampaignReport::writePictures(const std::string& dir) const {
  // With a single sensor mySummary is that sensor's own summary, so the plain names are enough.
  if (mySensors.size() < 2) return writePicturesOf(dir, mySummary, "", "");
  // With two sensors under test, each one's pictures, named after it.
  std::vector<std::string> written;
  for (const SensorUnderTest& sensor : mySensors) {
    const std::string id = std::to_string(sensor.id);
    for (const std::string& p :
         writePicturesOf(dir, *sensor.summary, "_dut" + id, ", sensor under test " + id))
      written.push_back(p);
  }
  return written;
}

std::vector<std::string> TeloCampaignReport::writePicturesOf(const std::string& dir,
                                                             const TeloCampaignSummary& summary,
                                                             const std::string& nameSuffix,
                                                             const std::string& titleSuffix) const {
  std::vector<std::string> written;
  // Declared outside the drawing function because the canvas holds plain pointers to the curves,
  // which must live until save() has returned.
  std::vector<std::unique_ptr<TEfficiency>> curves;
  for (TeloPixelVariant v : kTeloPixelVariants)
    curves.push_back(curveOf(summary.campaign(), v, mySettings.cuts.confidenceLevel));
  // Testing the first curve covers all of them, and it also means that the list of thresholds
  // below is not empty.
  if (curves.front()) {
    written.push_back(teloPictures::save(dir, "efficiency" + nameSuffix + ".png", [&](TCanvas& c) {
      const std::vector<unsigned int> t = thresholdsOf(summary.campaign());
      // The legend right of the frame, where it hides no point.
      c.SetRightMargin(0.24);
      // One threshold of room on each side, and a top of 1.05 so that a point at full efficiency
      // is not cut by the frame.
      TH1F* frame = c.DrawFrame(t.front() - 1.0, 0.0, t.back() + 1.0, 1.05);
      frame->SetTitle(
          ("Efficiency of the campaign" + titleSuffix + ";Threshold;Efficiency").c_str());
      auto* legend = new TLegend(0.77, 0.6, 0.99, 0.9);
      const char* const labels[] = {"all pixels", "shaper pixels", "sampler pixels"};
      // The index v picks the curve, its colour and its label together, so labels must be in the
      // order of kTeloPixelVariants.
      for (std::size_t v = 0; v < curves.size(); ++v) {
        curves[v]->SetMarkerColor(kColours[v]);
        curves[v]->SetLineColor(kColours[v]);
        curves[v]->SetMarkerStyle(20 + static_cast<int>(v));
        curves[v]->Draw("P SAME");
        legend->AddEntry(curves[v].get(), labels[v], "lep");
      }
      for (std::size_t v = 0; v < curves.size(); ++v)
        drawFit(sCurveOf(summary.campaign(), kTeloPixelVariants[v]),
                "picture_scurve_" + std::to_string(v), kColours[v], t.front() - 1.0,
                t.back() + 1.0);
      // The legend is made with new and passes to the pad. The curves do not get this bit, as the
      // vector above owns them and they would be deleted twice.
      legend->SetBit(TObject::kCanDelete);
      legend->Draw();
    }));
  }
  // Efficiency of all pixels against each setting, one graph per threshold.
  std::set<std::string> used;
  for (const auto& setting : summary.perSetting()) {
    // The unit is cut off first, so "bias[V]" and "bias[mV]" both ask for "bias". The second
    // becomes "bias_" instead of overwriting the first picture.
    std::string name = safeName(settingLabel(setting.first).name);
    while (!used.insert(name).second) name += "_";
    written.push_back(
        teloPictures::save(dir, "efficiency_vs_" + name + nameSuffix + ".png", [&](TCanvas& c) {
          // Owns the graphs added to it and is itself handed to the pad further down, so none of
          // them is deleted by hand.
          auto* graphs = new TMultiGraph();
          const SettingLabel label = settingLabel(setting.first);
          graphs->SetTitle(("Efficiency against " + label.name + titleSuffix + ";" + label.axis +
                            ";Efficiency (all pixels)")
                               .c_str());
          c.SetRightMargin(0.22);
          auto* legend = new TLegend(0.79, 0.4, 0.99, 0.9);
          std::size_t colour = 0;
          // The thresholds are those of the whole campaign and not of one setting, so a threshold
          // has the same colour in every picture.
          for (unsigned int t : thresholdsOf(summary.campaign())) {
            auto* g = new TGraphAsymmErrors();
            for (const Summary::Group& group : setting.second) {
              const Summary::Efficiency* e = find(group, t, TeloPixelVariant::kAll);
              // A setting value without crossings at this threshold has no efficiency to draw.
              if (!e || e->crossings == 0) continue;
              // GetN() is the next free position, so values skipped above leave no gap in the
              // graph.
              const int i = g->GetN();
              g->SetPoint(i, group.value, e->efficiency);
              // The errors are distances from the point, not the limits themselves: an efficiency
              // of 0.95 with limits 0.90 and 0.97 gets 0.05 down and 0.02 up.
              g->SetPointError(i, 0.0, 0.0, e->efficiency - e->low, e->high - e->efficiency);
            }
            const int c0 = kColours[colour++ % (sizeof kColours / sizeof kColours[0])];
            g->SetMarkerStyle(20);
            g->SetMarkerColor(c0);
            g->SetLineColor(c0);
            graphs->Add(g, "PL");
            legend->AddEntry(g, ("threshold " + std::to_string(t)).c_str(), "lep");
          }
          graphs->SetBit(TObject::kCanDelete);
          legend->SetBit(TObject::kCanDelete);
          // Drawn before the fit, which takes its range from the axis that drawing sets up.
          graphs->Draw("A");
          // Against a threshold setting, the S-curve of all pixels over every
          // threshold of the data.
          if (isThresholdSetting(setting.first) && graphs->GetXaxis()) {
            const TeloSCurveFit fit = settingSCurveOf(setting.second, TeloPixelVariant::kAll);
            TF1* line = drawFit(fit, "picture_setting_scurve", kBlack,
                                graphs->GetXaxis()->GetXmin(), graphs->GetXaxis()->GetXmax());
            // No line comes back when the fit did not converge, and the legend then stays without
            // an entry for it.
            if (line) legend->AddEntry(line, "S-curve fit", "l");
          }
          legend->Draw();
          c.Update();
        }));
  }
  return written;
}

void TeloCampaignReport::print(std::ostream& s) const {
  const TeloRunList& list = mySummary.runList();
  s << "Campaign of " << list.runs().size() << " runs";
  unsigned long long tracks = 0;
  for (const auto& t : mySummary.tracks()) tracks += t.total;
  s << ", " << tracks << " tracks (" << mySettings.engine << ")\n";
  std::vector<SensorUnderTest> sensors = mySensors;
  // Here a list of one sensor is replaced as well, which changes no number, as mySummary is the
  // first sensor's summary, and keeps the heading without an id.
  if (sensors.size() < 2) sensors = {{0, &mySummary, ""}};
  const TeloTextTable table({11, 9, 21, 12});
  for (const SensorUnderTest& sensor : sensors) {
    if (mySensors.size() < 2)
      s << "Efficiency of the sensor under test per threshold, all runs together:\n";
    else
      s << "Efficiency of sensor under test " << sensor.id
        << " per threshold, all runs together:\n";
    for (const Summary::Efficiency& e : sensor.summary->campaign().efficiencies) {
      // Confirmations over crossings, such as "95/100", followed in the row by the ratio, 0.9500,
      // and its interval.
      const std::string counts = std::to_string(e.confirms) + "/" + std::to_string(e.crossings);
      const std::string interval = "[" + fixed(e.low, 4) + ", " + fixed(e.high, 4) + "]";
      table.printRow(s, {std::to_string(e.threshold), teloPixelVariantName(e.variant), counts,
                         fixed(e.efficiency, 4), interval});
    }
  }
}
