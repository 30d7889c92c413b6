#ifndef TELO_SENSOR_H
#define TELO_SENSOR_H

#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "TeloSensorType.h"

class TH1F;
class TH2F;

// Pixel hit (column, row); valid hits have both in 0-167 on the built-in type.
using TeloPixelHit = std::pair<int, int>;
// Physical point (x, y) in millimetres, local or global frame.
using TeloPoint = std::pair<double, double>;
// Point in space (mm): global x, y, z, or local x, y and the distance from
// the sensor's plane along its normal.
struct TeloPoint3 {
  double x;
  double y;
  double z;
};

// One pixel-sensor plane of the telescope.
//
// Three frames describe a hit on it:
//  - pixel: (column, row); the built-in type has 168 x 168 pixels of 0.05 mm pitch. Columns form
//    four regions of 42 columns; columns 0-83 are shaper pixels, 84-167
//    sampler pixels. Rows 0-83 lie below a 0.05 mm wide dead band centred
//    on y = 0, rows 84-167 above it.
//  - local (mm): the sensor's own frame. Region r starts at
//    x0(r) = (r - 2) * 2.35 + 0.25 and spans 2.1 mm, so 0.25 mm dead gaps
//    separate the regions. A pixel centre lies half a pitch inside its
//    pixel: x = x0(r) + (column mod 42 + 0.5) * 0.05, and
//    y = (row - 84) * 0.05 below the band, (row - 84) * 0.05 + 0.05 above.
//    Everything outside the pixel rectangles is dead; rectangle edges are
//    live.
//  - global (mm): the telescope frame. A local point is turned through -phi
//    about the beam axis and then shifted by the alignment (ax, ay):
//    X = x cos(phi) + y sin(phi) + ax, Y = -x sin(phi) + y cos(phi) + ay.
//    Every point of an untilted sensor lies at its z position.
//
// A sensor is of a type (TeloSensorType.h), the built-in one (the numbers
// above) unless it is given another; every conversion, range check and
// plot follows its type's matrix.
//
// A tilted sensor is, after the turn about the beam axis, turned by tx
// about the global x axis and then by ty about the global y axis (right-
// handed, rad), and then shifted by (ax, ay, z): a local point (x, y) lies
// at R (x, y, 0) + (ax, ay, z), R = Ry(ty) Rx(tx) Rz, with Rz the turn
// above. Its plane's normal is R (0, 0, 1). For a tilted sensor, a global
// point (X, Y) of the two-dimensional operations is the point of its plane
// at those X and Y (seen along the beam), and a local point's global (X, Y)
// leaves out its z. Untilted sensors compute as they always have.
class TeloSensor {
 public:
  // Geometry of the pixel matrix, the same for every sensor.
  static constexpr int kColumns = 168;
  static constexpr int kRows = 168;
  static constexpr double kPitchMm = 0.05;
  static constexpr int kRegions = 4;
  static constexpr int kColumnsPerRegion = 42;
  static constexpr double kRegionSpacingMm = 2.35;
  static constexpr double kRegionOffsetMm = 0.25;
  static constexpr double kRegionWidthMm = kColumnsPerRegion * kPitchMm;  // 2.1
  static constexpr double kCentralBandHalfWidthMm = 0.025;
  static constexpr double kHalfHeightMm = 4.225;
  static constexpr double kLeftEdgeMm = -4.45;
  static constexpr double kRightEdgeMm = 4.7;
  static constexpr int kFirstSamplerColumn = 84;
  static constexpr int kFirstUpperRow = 84;
  // Pixel groups of the group-efficiency table: 6 columns each, 7 to a
  // region, numbered across the sensor as pseudo-groups 0-27.
  static constexpr int kColumnsPerGroup = 6;
  static constexpr int kPseudoGroups = kColumnsPerRegion / kColumnsPerGroup * kRegions;
  // Points farther than this from the sensor axis lie on no pixel.
  static constexpr double kFarAwayMm = 1e6;

  // Sensor id, z (mm) and angle phi (rad), alignment (0, 0); throws
  // TeloException for a non-finite z or angle.
  TeloSensor(unsigned int id, double zpos, double phi);
  // Sensor id, z (mm), alignment shift (mm) and angle phi (rad); throws
  // TeloException for a non-finite value.
  TeloSensor(unsigned int id, double zpos, std::pair<double, double> alignment, double phi);
  // The same, of the given type (copied).
  TeloSensor(unsigned int id, double zpos, std::pair<double, double> alignment, double phi,
             const TeloSensorType& type);

  // Alignment shift (x, y), mm.
  std::pair<double, double> getAlignment() const;
  // Replaces the alignment shift (mm); throws TeloException if not finite.
  void setAlignment(std::pair<double, double> alignment);
  // Replaces the angle (rad); throws TeloException if not finite.
  void setPhi(double phi);
  // Replaces the z position (mm); throws TeloException if not finite.
  void setZPosition(double z);
  // Replaces the sensor's type (copied); what was recorded stays.
  void setType(const TeloSensorType& type);
  // The sensor's type.
  const TeloSensorType& type() const;
  // Replaces the tilts (tx, ty) about the global x and y axes (rad); throws
  // TeloException, changing nothing, for a value that is not finite or a
  // plane that would lie along the beam (its normal less than 0.001 in z).
  void setTilt(std::pair<double, double> tilt);
  // Tilts (tx, ty) about the global x and y axes, rad.
  std::pair<double, double> tilt() const;
  // True when either tilt is not zero.
  bool isTilted() const { return myTilted; }
  // Count of geometry changes of all sensors so far (constructions,
  // destructions, and changes of z, angle, alignment, tilt or type): while it stays the
  // same, every conversion of every sensor gives the same result.
  static std::uint64_t geometryGeneration();
  // Sensor id.
  unsigned int id() const;
  // z position along the beam axis, mm.
  double zPosition() const;
  // Angle about the beam axis, rad.
  double phi() const;

  virtual ~TeloSensor();

  TeloSensor(const TeloSensor&) = delete;
  TeloSensor& operator=(const TeloSensor&) = delete;

  // Counts a confirmed track crossing at pixel place; no range check.
  void registerTrackConfirm(unsigned int threshold, TeloPixelHit place, unsigned int bx);
  // The same, and keeps the fourth-hit residual resid (mm) of the track.
  void registerTrackConfirm(unsigned int threshold, TeloPixelHit place, unsigned int bx,
                            std::pair<double, double> resid);
  // Counts a missed crossing predicted at pixel pred; throws TeloException
  // and records nothing for a pixel outside the matrix.
  void registerTrackMiss(unsigned int threshold, TeloPixelHit pred, unsigned int bx);
  // Counts a missed crossing predicted at the global point pred (mm); a
  // point in the dead area counts for all pixels only.
  void registerTrackMiss(unsigned int threshold, TeloPoint pred, unsigned int bx);
  // Adds what other recorded (confirms and misses per threshold, pixel
  // variant and bunch crossing; its pixels, places and residuals after this
  // sensor's, in their order; its thresholds new here after this sensor's),
  // as if its registrations had followed this sensor's. For sensors counting
  // parts of one run side by side; other's geometry is not looked at.
  void mergeCrossings(const TeloSensor& other);
  // Keeps place as a general hit and warns on standard output that this is
  // not fully implemented.
  void registerGeneralHit(unsigned int threshold, TeloPixelHit place, unsigned int bx);

  // The plot methods give the caller's histogram its name and title (both
  // end in the sensor id), axis titles and binning, and then fill it from
  // what the sensor recorded. They never reset, draw or write it, and it
  // stays in its directory; callers pass a new, empty histogram.

  // Fills plot with the missed crossings: pixels, or places (mm) when
  // physicalXY is true (local pixel centres of pixel misses, global points
  // of point misses).
  void getInefficiencyXYPlot(TH2F& plot, bool physicalXY) const;
  // Fills plot with the pixels of the confirmed crossings.
  void getEfficiencyXYPlot(TH2F& plot) const;
  // Fills plot with the fourth-hit residuals handed in with confirms.
  void getFourthHitResidualPlot(TH2F& plot) const;
  // Keeps a residual (predicted - measured, mm) reported by a track.
  void setResidual(std::pair<double, double> resid);
  // Fills plot with confirms per bunch crossing 0-8191.
  void getEfficiencyTimestamps(TH1F& plot) const;
  // Fills plot with misses per bunch crossing 0-8191.
  void getInefficiencyTimestamps(TH1F& plot) const;
  // Efficiency (0-1) at threshold over the chosen pixel variants; -1.0 for
  // a threshold without data; throws a TeloException* (created with new,
  // the catcher deletes it) when neither variant is chosen.
  double getEfficiency(unsigned int threshold, bool withShapers, bool withSamplers) const;
  // (confirms, misses) at threshold over the chosen pixel variants; (0, 0)
  // for a threshold without data; throws TeloException when neither
  // variant is chosen.
  std::pair<unsigned int, unsigned int> getCounts(unsigned int threshold, bool withShapers,
                                                  bool withSamplers) const;
  // Every threshold seen by a confirm or a miss, in order of first sight.
  const std::vector<unsigned int>& knownThresholds() const;
  // Fills plot with the efficiency (%) at every known threshold that has
  // crossings on the chosen pixels, as a weight at the threshold (thresholds
  // sharing a bin add up); throws TeloException* as getEfficiency when
  // neither variant is chosen, and TeloException, changing nothing, for a
  // binning without bins (bins < 1 or low >= high).
  void getEfficiencyCurve(TH1F& plot, int bins, int low, int high, bool withShapers,
                          bool withSamplers) const;
  // Fills plot with the efficiency (0-1) per pixel group and row, all
  // thresholds together (pseudo-group = group of 6 columns + 7 x region);
  // throws TeloException for a threshold other than 0, after naming and
  // binning the plot. Recorded pixels outside the matrix are left out.
  void getEfficiencyByGroup(TH2F& plot, unsigned int threshold) const;
  // Fills plot with the residuals reported by tracks.
  void getResidualXYPlot(TH2F& plot) const;

  // True when the global point xyTest (mm) lies on no pixel.
  bool isDeadArea(TeloPoint xyTest) const;
  // Global point (mm) of the centre of pixel c, written into xy; throws
  // TeloException and leaves xy unchanged for a pixel outside the matrix.
  void convertHitToPhysical(const TeloPixelHit& c, TeloPoint& xy) const;
  // Local point (mm) of the centre of pixel c, the same for every sensor of a type,
  // written into xy; throws TeloException and leaves xy unchanged for a
  // pixel outside the matrix.
  void convertHitToLocal(const TeloPixelHit& c, TeloPoint& xy) const;
  // Global point (mm) of the local point local (mm), written into xy; a
  // point on a pixel centre gives what convertHitToPhysical gives. Throws
  // TeloException and leaves xy unchanged for a point that is not finite.
  void convertLocalToPhysical(const TeloPoint& local, TeloPoint& xy) const;
  // Global point in space (mm) of the local point local (mm); throws
  // TeloException for a point that is not finite.
  TeloPoint3 localToGlobal(const TeloPoint& local) const;
  // Local point (mm) of the global point global (mm): its x and y in the
  // sensor's frame, and its distance from the plane along the normal as z;
  // throws TeloException for a point that is not finite.
  TeloPoint3 globalToLocal(const TeloPoint3& global) const;
  // Global point in space (mm) of the centre of pixel c; throws
  // TeloException for a pixel outside the matrix.
  TeloPoint3 convertHitToGlobal(const TeloPixelHit& c) const;
  // Unit normal of the sensor's plane, R (0, 0, 1).
  TeloPoint3 normal() const;
  // Where the straight line x = a + b z, y = c + d z (mm) crosses the
  // sensor's plane, in space (mm); (a + b z0, c + d z0, z0) at the sensor's
  // z0 for an untilted sensor. Throws TeloException for a value that is not
  // finite or a line that runs along the plane.
  TeloPoint3 crossing(double a, double b, double c, double d) const;
  // Pixel containing the global point xyIn (mm), written into c; throws
  // TeloException and leaves c unchanged for a point in the dead area.
  void convertPhysicalToHit(const TeloPoint& xyIn, TeloPixelHit& c) const;
  // Pixel containing the global point xy (mm), written into c, and xy's
  // offset (mm) from that pixel's centre in the local frame, written into
  // offset; false, leaving both unchanged, for a point on no pixel.
  bool findPixel(const TeloPoint& xy, TeloPixelHit& c, TeloPoint& offset) const;
  // Writes the efficiency summary per threshold and overall (%) to s.
  void printEfficiencies(std::ostream& s) const;
  // Fills mutual with sampled points that are dead in at least one sensor.
  static void mutualSensorMask(const std::vector<TeloSensor*>& sensors, TH2F& mutual);
  // Region of a pixel (0-3 on the built-in type).
  unsigned int decodeRegion(const TeloPixelHit& input) const;
  // Region of the pixel containing a global point (mm); throws
  // TeloException for a point in the dead area.
  unsigned int decodeRegion(const TeloPoint& input) const;

 private:
  using CounterPair = std::pair<unsigned int, unsigned int>;  // (confirms, misses)
  using CounterTable = std::map<unsigned int, std::unique_ptr<CounterPair>>;
  // The counter of a pair that counts confirms, and the one that counts misses.
  static constexpr unsigned int CounterPair::*kConfirms = &CounterPair::first;
  static constexpr unsigned int CounterPair::*kMisses = &CounterPair::second;

  // Bunch crossings counted by the time-stamp plots, from 0.
  static constexpr unsigned int kPlottedBunchCrossings = 8192;
  // The plots whose points a sensor keeps.
  enum KeptPlot {
    kKeptResiduals,
    kKeptFourthHitResiduals,
    kKeptEfficientPixels,
    kKeptInefficientPixels,
    kKeptInefficientPlaces,
    kKeptPlots
  };
  struct KeptPoints {
    std::vector<std::pair<double, double>> points;  // the latest, in order
    std::shared_ptr<TH2F> filled;                   // the earlier, or null
  };
  // Keeps a point (x, y) of a plot.
  void keep(KeptPlot plot, double x, double y);
  // Fills the kept points of a plot into its histogram.
  void fillKeptPoints(KeptPlot plot);
  // Names and bins plot as the plot of that kind.
  void setUpKeptPlot(KeptPlot which, TH2F& plot) const;
  // Names, bins and fills plot with the kept points of a kind.
  void plotKept(KeptPlot which, TH2F& plot) const;
  // Adds other's kept points of every kind after this sensor's.
  void mergeKept(const TeloSensor& other);

  // Counts a miss at threshold and bx for all pixels.
  void registerTrackMiss(unsigned int threshold, unsigned int bx);
  // Smallest known threshold, 100000 when none is known.
  unsigned int getLowestThresh() const;
  // Largest known threshold, 0 when none is known.
  unsigned int getHighestThresh() const;

  // Counts a crossing (kind: &CounterPair::first for a confirm, ::second
  // for a miss) for all pixels at threshold and at bx, making the counter
  // pairs of a threshold or bunch crossing seen for the first time.
  void countCrossing(unsigned int threshold, unsigned int bx, unsigned int CounterPair::*kind);
  // Counter pair at threshold of the pixel variant (shaper or sampler) of
  // column; the threshold must be known.
  CounterPair& variantCounts(unsigned int threshold, int column);
  // Threshold table of the chosen pixel variants; null when none is chosen.
  const CounterTable* chosenTable(bool withShapers, bool withSamplers) const;
  // Names, bins and fills a time-stamp plot with one kind of counter.
  void fillTimestamps(TH1F& plot, const char* namePrefix, const char* titlePrefix,
                      unsigned int CounterPair::*kind) const;

  // Takes a global point (mm) to the local frame in place; false when it
  // lies on no pixel (dead area, not finite, or far outside the sensor).
  // For an untilted sensor of the built-in type only.
  bool globalToLiveLocal(TeloPoint& point) const;
  // The same for a tilted sensor.
  bool tiltedGlobalToLiveLocal(TeloPoint& point) const;
  // Local point of a tilted sensor at global (X, Y), seen along the beam.
  TeloPoint tiltedLocalOf(const TeloPoint& global) const;
  // Global (X, Y) of a local point of a tilted sensor.
  TeloPoint tiltedGlobalOf(const TeloPoint& local) const;
  // Recomputes the rotation of a tilted sensor from its angle and tilts.
  void updateRotation();
  // The conversions of a sensor of another type than the built-in one, or
  // a tilted one.
  bool generalGlobalToLiveLocal(TeloPoint& point) const;
  bool generalIsDeadArea(TeloPoint xyTest) const;
  void generalPhysicalToHit(const TeloPoint& xyIn, TeloPixelHit& c) const;
  void generalHitToPhysical(const TeloPixelHit& c, TeloPoint& xy) const;
  bool generalFindPixel(const TeloPoint& xy, TeloPixelHit& c, TeloPoint& offset) const;

  // Local point to global orientation, in place.
  void rotateLocalToGlobal(TeloPoint& local) const;
  // Global orientation to local point, in place.
  void rotateGlobalToLocal(TeloPoint& glob) const;
  // Adds the alignment shift, in place.
  void align(TeloPoint& maligned) const;
  // Removes the alignment shift, in place.
  void malign(TeloPoint& aligned) const;

  unsigned int myId;
  double myPosition;
  double myPhi;
  double mySinPhi;  // sin and cos of myPhi, kept in step with it
  double myCosPhi;
  std::pair<double, double> myTilt;  // rad about the global x and y axes
  bool myTilted;
  double myRotation[3][3];  // R, local to global, of a tilted sensor
  TeloSensorType myType;
  bool myBuiltInType;  // the built-in type, whose layout the conversions know
  bool myGeneral;      // another type or a tilt: the conversions' general path
  CounterTable myHitsByThreshold;
  CounterTable myShaperHitsByThreshold;
  CounterTable mySamplerHitsByThreshold;
  std::vector<unsigned int> myKnownThresholds;
  CounterTable myTimes;
  std::pair<double, double> myAlignment;
  // The points of the residual plots, confirmed and missed pixels and
  // missed places, by KeptPlot, as they came: the latest as points, the
  // earlier filled into the plot's histogram once there were many, so that
  // what a sensor keeps does not grow with the run.
  KeptPoints myKept[kKeptPlots];
  std::vector<TeloPixelHit> myGeneralHits;
};

// Writes "Sensor id <id> [z=<z>\tphi_d=<deg>,\tal=(ax, ay)]"; no newline.
std::ostream& operator<<(std::ostream& s, const TeloSensor& ms);

#endif
