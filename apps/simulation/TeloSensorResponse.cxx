/*
 * Turns the charge of a particle into fired pixels. The constructor fixes a threshold for each
 * pixel and picks the noisy pixels; after that the object does not change, and random numbers come
 * from the caller's generator. A caller draws a charge, lets deposit spread it over the pixels
 * around the crossing point, and collects the deposits of all particles on a sensor in one list.
 * readOut then adds them up per pixel, applies noise and compares with the threshold. Sensors of
 * the built-in type and of other types take separate arithmetic in several places.
 */
#include "simulation/TeloSensorResponse.h"

#include <TRandom3.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <stdexcept>
#include <string>

namespace {

constexpr double kBoltzmannVoltage = 0.02585;  // kT/q at 300 K, V
constexpr double kBiasVoltage = 50.0;          // V
// Position of the most probable value of the standard Landau distribution.
constexpr double kLandauMpvShift = -0.22278298;
// Cuts the long upper tail of the Landau distribution in drawCharge.
constexpr double kMaxChargeInMpv = 50.0;
// Distance, in diffusion sigmas, up to which pixels are searched for a share of the charge.
constexpr double kReachInSigma = 5.0;
// The generator of the fixed properties of the pixels runs apart from the
// crossings' one, so that both simulations see the same pixels for a seed.
constexpr unsigned long kPixelSeedOffset = 0x9E3779B9ul;

void require(bool inside, const std::string& what) {
  if (!inside) throw std::invalid_argument(what);
}

// Local centre (mm) of a pixel of the matrix.
TeloPoint localCentreOf(const TeloPixelHit& pixel) {
  // Columns come in regions of equal width, each with its own x origin; region 2 starts at the
  // region offset itself.
  const int region = pixel.first / TeloSensor::kColumnsPerRegion;
  const double x0 = (region - 2) * TeloSensor::kRegionSpacingMm + TeloSensor::kRegionOffsetMm;
  const double x = x0 + (pixel.first % TeloSensor::kColumnsPerRegion + 0.5) * TeloSensor::kPitchMm;
  // Leaves a gap in the middle of the matrix: the last lower row is centred at minus one pitch and
  // the first upper row, after the extra step, at plus one pitch.
  double y = (pixel.second - TeloSensor::kFirstUpperRow) * TeloSensor::kPitchMm;
  if (pixel.second >= TeloSensor::kFirstUpperRow) y += TeloSensor::kPitchMm;
  return TeloPoint(x, y);
}

// Share of a Gaussian of sigma (mm) centred at 0 that lies in [low, high].
double shareIn(double low, double high, double sigma) {
  // Without diffusion the whole charge lies at one point. The low edge belongs to the interval and
  // the high edge does not, so a point on the border of two pixels is not counted twice.
  if (sigma <= 0.0) return low <= 0.0 && 0.0 < high ? 1.0 : 0.0;
  // An interval from minus one to plus one sigma gives about 0.683.
  const double scale = 1.0 / (std::sqrt(2.0) * sigma);
  return 0.5 * (std::erf(high * scale) - std::erf(low * scale));
}

bool insideMatrix(const TeloPixelHit& p) {
  return p.first >= 0 && p.first < TeloSensor::kColumns && p.second >= 0 &&
         p.second < TeloSensor::kRows;
}

}  // namespace

// The width grows in proportion to the thickness: the root is about 0.0322, so 50 um give about
// 1.6 um.
double TeloSensorResponseSettings::defaultDiffusionUm(double thicknessUm) {
  return thicknessUm * std::sqrt(2.0 * kBoltzmannVoltage / kBiasVoltage);
}

// Each range is stated as what must hold, so NaN fails the comparison and is refused as well.
void TeloSensorResponse::validate(const TeloSensorResponseSettings& s) {
  require(s.mpvElectrons >= 100.0 && s.mpvElectrons <= 1e7,
          "the most probable charge must lie in 100-1e7 electrons");
  require(s.landauWidthElectrons >= 0.0 && s.landauWidthElectrons <= s.mpvElectrons,
          "the Landau width must lie in 0 to the most probable charge");
  require(s.diffusionUm >= 0.0 && s.diffusionUm <= 100.0,
          "the diffusion sigma must lie in 0-100 um");
  require(s.thresholdElectrons >= 0.0 && s.thresholdElectrons <= 1e7,
          "the pixel threshold must lie in 0-1e7 electrons");
  require(s.thresholdDispersionElectrons >= 0.0 && s.thresholdDispersionElectrons <= 1e6,
          "the threshold dispersion must lie in 0-1e6 electrons");
  require(s.noiseElectrons >= 0.0 && s.noiseElectrons <= 1e6,
          "the pixel noise must lie in 0-1e6 electrons");
  // The number is unsigned, so only the upper bound needs a test.
  require(s.noisyPixels <= 10000, "the noisy pixels must number 0-10000 per sensor");
  require(s.noisyRate >= 0.0 && s.noisyRate <= 1.0,
          "the firing rate of the noisy pixels must lie in 0-1");
}

TeloSensorResponse::TeloSensorResponse(const TeloSensorResponseSettings& settings,
                                       std::size_t sensors, unsigned long seed)
    : TeloSensorResponse(
          settings, std::vector<const TeloSensorType*>(sensors, &TeloSensorType::builtIn()), seed) {
}

// Settings are validated before they are copied. For each sensor the thresholds are drawn first
// and the noisy pixels second, so a change to the size or settings of one sensor also changes the
// pixels of those after it.
TeloSensorResponse::TeloSensorResponse(const TeloSensorResponseSettings& settings,
                                       const std::vector<const TeloSensorType*>& types,
                                       unsigned long seed)
    : mySettings((validate(settings), settings)) {
  TRandom3 random(seed + kPixelSeedOffset);
  const std::size_t sensors = types.size();
  myThresholds.resize(sensors);
  myNoisyPixels.resize(sensors);
  for (std::size_t slot = 0; slot < sensors; ++slot) {
    const TeloSensorType::Layout& m = types[slot]->layout();
    // Kept as the stride of the flat threshold array, which is ordered by column and then row;
    // threshold() relies on it.
    myRows.push_back(m.rows);
    std::vector<double>& thresholds = myThresholds[slot];
    thresholds.resize(static_cast<std::size_t>(m.columns) * static_cast<std::size_t>(m.rows));
    // A wide dispersion can draw a negative value, which is raised to zero. readOut counts on
    // thresholds not being negative.
    for (double& t : thresholds)
      t = std::max(0.0,
                   random.Gaus(settings.thresholdElectrons, settings.thresholdDispersionElectrons));
    std::set<TeloPixelHit> taken;
    const unsigned int pixels = static_cast<unsigned int>(thresholds.size());
    // Draws until enough different pixels are found. The limit to the size of the matrix is what
    // ends the loop when more are asked for: 10 noisy pixels on a 2 by 3 matrix stop at 6.
    while (myNoisyPixels[slot].size() < std::min(settings.noisyPixels, pixels)) {
      const TeloPixelHit p(static_cast<int>(random.Integer(static_cast<unsigned int>(m.columns))),
                           static_cast<int>(random.Integer(static_cast<unsigned int>(m.rows))));
      if (taken.insert(p).second) myNoisyPixels[slot].push_back(p);
    }
  }
}

TeloSensorResponse::~TeloSensorResponse() = default;

const TeloSensorResponseSettings& TeloSensorResponse::settings() const { return mySettings; }

// The generator takes the location parameter, not the peak, so the location is moved up to put the
// peak at the set value: for a peak of 1000 and a width of 100 it is about 1022.3. A width of zero
// returns the peak without using a random number.
double TeloSensorResponse::drawCharge(TRandom& random) const {
  const double width = mySettings.landauWidthElectrons;
  const double mpv = mySettings.mpvElectrons;
  const double charge = width > 0.0 ? random.Landau(mpv - kLandauMpvShift * width, width) : mpv;
  // Landau draws can be negative or extremely large, so both ends are limited.
  return std::clamp(charge, 0.0, kMaxChargeInMpv * mpv);
}

// The settings describe a sensor of the default thickness; another type collects in proportion to
// its own, so twice the thickness gives twice the charge. The upper limit scales along.
double TeloSensorResponse::drawCharge(TRandom& random, const TeloSensor& sensor) const {
  const double charge = drawCharge(random);
  if (sensor.type().isBuiltIn()) return charge;
  return charge * thicknessMmOf(sensor) / (TeloSensorResponseSettings::kDefaultThicknessUm * 1e-3);
}

double TeloSensorResponse::thicknessMmOf(const TeloSensor& sensor) {
  if (sensor.type().isBuiltIn()) return TeloSensorResponseSettings::kDefaultThicknessUm * 1e-3;
  return sensor.type().description().thicknessMm;
}

// Scales the diffusion with the thickness, as defaultDiffusionUm does. For the built-in type the
// factors cancel up to rounding.
double TeloSensorResponse::sigmaMmOf(const TeloSensor& sensor) const {
  return mySettings.diffusionUm * 1e-3 * thicknessMmOf(sensor) /
         (TeloSensorResponseSettings::kDefaultThicknessUm * 1e-3);
}

// Number of pixels to search on each side of the one hit. Five sigmas that span 1.2 pitches give
// 2; the minimum of 1 keeps the direct neighbours in even without diffusion.
int TeloSensorResponse::reach() const {
  const double sigmaMm = mySettings.diffusionUm * 1e-3;
  return std::max(1, static_cast<int>(std::ceil(kReachInSigma * sigmaMm / TeloSensor::kPitchMm)));
}

// Moves the pixel's edges into a frame centred on the crossing point and multiplies the shares in
// x and y, which are independent for a round Gaussian. A pixel outside the matrix gets nothing, so
// charge beyond the edge is lost.
double TeloSensorResponse::fractionOn(const TeloPoint& local, const TeloPixelHit& pixel) const {
  if (!insideMatrix(pixel)) return 0.0;
  const TeloPoint centre = localCentreOf(pixel);
  const double half = 0.5 * TeloSensor::kPitchMm;
  const double sigma = mySettings.diffusionUm * 1e-3;
  const double dx = centre.first - local.first;
  const double dy = centre.second - local.second;
  return shareIn(dx - half, dx + half, sigma) * shareIn(dy - half, dy + half, sigma);
}

// Does the same for any sensor type, with its own matrix size, separate pitches in x and y and a
// diffusion scaled to its thickness.
double TeloSensorResponse::fractionOn(const TeloSensor& sensor, const TeloPoint& local,
                                      const TeloPixelHit& pixel) const {
  const TeloSensorType::Layout& m = sensor.type().layout();
  if (pixel.first < 0 || pixel.first >= m.columns || pixel.second < 0 || pixel.second >= m.rows)
    return 0.0;
  TeloPoint centre;
  sensor.convertHitToLocal(pixel, centre);
  const double sigma = sigmaMmOf(sensor);
  const double dx = centre.first - local.first;
  const double dy = centre.second - local.second;
  return shareIn(dx - 0.5 * m.pitchMm, dx + 0.5 * m.pitchMm, sigma) *
         shareIn(dy - 0.5 * m.pitchYMm, dy + 0.5 * m.pitchYMm, sigma);
}

// Treats the particle as running parallel to the beam axis, which matters only for a tilted
// sensor.
std::size_t TeloSensorResponse::deposit(const TeloSensor& sensor, const TeloPoint& crossing,
                                        double charge, int particle,
                                        std::vector<Deposit>& deposits) const {
  return deposit(sensor, crossing, TeloPoint(0.0, 0.0), charge, particle, deposits);
}

// Appends this particle's deposits behind those already in the list and returns the index of its
// largest one. When the point lies on no pixel or no share is positive, the result equals the size
// of the list, so callers must compare before they use it.
std::size_t TeloSensorResponse::deposit(const TeloSensor& sensor, const TeloPoint& crossing,
                                        TeloPoint slopes, double charge, int particle,
                                        std::vector<Deposit>& deposits) const {
  if (sensor.isTilted())
    return depositAlongPath(sensor, crossing, slopes, charge, particle, deposits);
  TeloPixelHit pixel;
  TeloPoint offset;
  std::size_t largest = deposits.size();
  if (!sensor.findPixel(crossing, pixel, offset)) return largest;
  // The built-in type keeps its own arithmetic, so that its charges stay
  // the same to the last bit.
  const bool builtIn = sensor.type().isBuiltIn();
  TeloPoint centre;
  if (builtIn)
    centre = localCentreOf(pixel);
  else
    sensor.convertHitToLocal(pixel, centre);
  // Rebuilds the local crossing point from the centre of the pixel found and the offset within it.
  const TeloPoint local(centre.first + offset.first, centre.second + offset.second);
  const TeloSensorType::Layout& m = sensor.type().layout();
  const double sigma = sigmaMmOf(sensor);
  const int kx = builtIn
                     ? reach()
                     : std::max(1, static_cast<int>(std::ceil(kReachInSigma * sigma / m.pitchMm)));
  const int ky = builtIn
                     ? reach()
                     : std::max(1, static_cast<int>(std::ceil(kReachInSigma * sigma / m.pitchYMm)));
  for (int column = pixel.first - kx; column <= pixel.first + kx; ++column)
    for (int row = pixel.second - ky; row <= pixel.second + ky; ++row) {
      const TeloPixelHit p(column, row);
      const double share = (builtIn ? fractionOn(local, p) : fractionOn(sensor, local, p)) * charge;
      // Besides zero shares this also drops NaN.
      if (!(share > 0.0)) continue;
      // Takes the index the new entry is about to get, so it must run before push_back. On equal
      // shares the earlier pixel stays the largest.
      if (largest == deposits.size() || share > deposits[largest].charge) largest = deposits.size();
      deposits.push_back(Deposit{p, share, particle});
    }
  return largest;
}

// A tilted sensor is crossed at an angle, so the charge is spread along the path's projection on
// the sensor plane instead of around one point. The return value follows the same rule as in
// deposit.
std::size_t TeloSensorResponse::depositAlongPath(const TeloSensor& sensor,
                                                 const TeloPoint& crossing, TeloPoint slopes,
                                                 double charge, int particle,
                                                 std::vector<Deposit>& deposits) const {
  TeloPixelHit pixel;
  TeloPoint offset;
  std::size_t largest = deposits.size();
  if (!sensor.findPixel(crossing, pixel, offset)) return largest;
  TeloPoint centre;
  sensor.convertHitToLocal(pixel, centre);
  const TeloPoint middle(centre.first + offset.first, centre.second + offset.second);
  // The particle's direction in the sensor's frame; from the mid-plane to
  // the face it leaves by is half the thickness along the normal.
  const TeloPoint3 origin = sensor.globalToLocal(TeloPoint3{0.0, 0.0, 0.0});
  // Subtracting the transformed origin from the point one step ahead removes the sensor's position
  // and leaves only the direction.
  const TeloPoint3 ahead = sensor.globalToLocal(TeloPoint3{slopes.first, slopes.second, 1.0});
  const double normalStep = ahead.z - origin.z;
  // The absolute value is enough because the path is symmetric about its middle. For a thickness
  // of 0.05 mm, a normal step of 0.8 and an in-plane step of 0.6, the scale is 0.03125 and the
  // half path 0.01875 mm.
  const double scale = 0.5 * thicknessMmOf(sensor) / std::fabs(normalStep);
  const TeloPoint half((ahead.x - origin.x) * scale, (ahead.y - origin.y) * scale);
  // Pieces of at most a fiftieth of a pitch, each a cloud of its share: the
  // ends of the path lie a piece's half inside its true ends.
  const TeloSensorType::Layout& m = sensor.type().layout();
  const double length = 2.0 * std::hypot(half.first, half.second);
  // A path of 0.0375 mm at a pitch of 0.03 mm gives 63 pieces. A path of no length still gets one,
  // and above 20 pitches the limit of 1000 makes the pieces longer.
  const int pieces = std::clamp(
      static_cast<int>(std::ceil(length / (0.02 * std::min(m.pitchMm, m.pitchYMm)))), 1, 1000);
  std::vector<TeloPoint> points;
  for (int k = 0; k < pieces; ++k) {
    // Puts each point in the middle of its piece: four pieces lie at -0.75, -0.25, 0.25 and 0.75
    // of the half path, and a single one at its centre.
    const double f = 2.0 * (k + 0.5) / pieces - 1.0;
    points.emplace_back(middle.first + f * half.first, middle.second + f * half.second);
  }
  const double sigma = sigmaMmOf(sensor);
  // The search must cover the half path as well as the diffusion, or the charge at the ends of a
  // long path would be missed.
  const int kx = std::max(
      1, static_cast<int>(std::ceil((kReachInSigma * sigma + std::fabs(half.first)) / m.pitchMm)));
  const int ky = std::max(
      1,
      static_cast<int>(std::ceil((kReachInSigma * sigma + std::fabs(half.second)) / m.pitchYMm)));
  // The path only divides the charge; its greater length in a tilted sensor does not add to it.
  const double perPiece = charge / pieces;
  for (int column = pixel.first - kx; column <= pixel.first + kx; ++column)
    for (int row = pixel.second - ky; row <= pixel.second + ky; ++row) {
      const TeloPixelHit p(column, row);
      // The share of pixels outside the matrix is dropped and not given to the others.
      if (column < 0 || column >= m.columns || row < 0 || row >= m.rows) continue;
      TeloPoint pixelCentre;
      sensor.convertHitToLocal(p, pixelCentre);
      double share = 0.0;
      for (const TeloPoint& q : points) {
        const double dx = pixelCentre.first - q.first, dy = pixelCentre.second - q.second;
        share += shareIn(dx - 0.5 * m.pitchMm, dx + 0.5 * m.pitchMm, sigma) *
                 shareIn(dy - 0.5 * m.pitchYMm, dy + 0.5 * m.pitchYMm, sigma) * perPiece;
      }
      if (!(share > 0.0)) continue;
      if (largest == deposits.size() || share > deposits[largest].charge) largest = deposits.size();
      deposits.push_back(Deposit{p, share, particle});
    }
  return largest;
}

// Adds up the deposits pixel by pixel, so two particles can fire a pixel that neither would alone:
// charges of 120 and 90 pass a threshold of 200 together, and the hit goes to the particle that
// gave 120. Pixels without a deposit are not looked at, even when they are forced.
std::vector<TeloSensorResponse::FiredPixel> TeloSensorResponse::readOut(
    std::size_t slot, const std::vector<Deposit>& deposits, const std::vector<TeloPixelHit>& forced,
    TRandom& random) const {
  std::vector<const Deposit*> order;
  for (const Deposit& d : deposits) order.push_back(&d);
  // Sorts pointers, which leaves the caller's list as it is. The stable order keeps earlier
  // particles first on a pixel, so they win when charges are equal.
  std::stable_sort(order.begin(), order.end(),
                   [](const Deposit* a, const Deposit* b) { return a->pixel < b->pixel; });
  std::vector<FiredPixel> fired;
  for (std::size_t i = 0; i < order.size();) {
    const TeloPixelHit pixel = order[i]->pixel;
    double collected = 0.0;
    const Deposit* most = order[i];
    for (; i < order.size() && order[i]->pixel == pixel; ++i) {
      collected += order[i]->charge;
      if (order[i]->charge > most->charge) most = order[i];
    }
    // One draw per pixel with a deposit, made whether or not it fires.
    const double noise =
        mySettings.noiseElectrons > 0.0 ? random.Gaus(0.0, mySettings.noiseElectrons) : 0.0;
    const double measured = collected + noise;
    const double t = threshold(slot, pixel);
    // A charge exactly at the threshold does not fire.
    if (measured > t)
      fired.push_back(FiredPixel{pixel, measured, most->particle});
    else if (std::find(forced.begin(), forced.end(), pixel) != forced.end())
      fired.push_back(FiredPixel{pixel, std::max(t, std::max(measured, 0.0)), most->particle});
  }
  return fired;
}

void TeloSensorResponse::addNoisyHits(std::size_t slot, TRandom& random,
                                      std::vector<FiredPixel>& fired) const {
  for (const TeloPixelHit& p : myNoisyPixels.at(slot)) {
    // At a rate of 1 the pixels fire without a draw, so the random sequence differs from that of a
    // rate just below.
    if (mySettings.noisyRate < 1.0 && !(random.Uniform() < mySettings.noisyRate)) continue;
    const double noise =
        mySettings.noiseElectrons > 0.0 ? random.Gaus(0.0, mySettings.noiseElectrons) : 0.0;
    fired.push_back(FiredPixel{p, threshold(slot, p) + std::fabs(noise), -1});
  }
}

// Looks up column times rows plus row: with 512 rows, column 2 and row 3 give entry 1027. Only the
// final index is checked, so a row outside the matrix can land in another column; callers must
// pass a pixel of the matrix.
double TeloSensorResponse::threshold(std::size_t slot, const TeloPixelHit& pixel) const {
  return myThresholds.at(slot).at(static_cast<std::size_t>(pixel.first) *
                                      static_cast<std::size_t>(myRows.at(slot)) +
                                  static_cast<std::size_t>(pixel.second));
}

const std::vector<TeloPixelHit>& TeloSensorResponse::noisyPixels(std::size_t slot) const {
  return myNoisyPixels.at(slot);
}

TeloPoint TeloSensorResponse::localPointOf(const TeloSensor& sensor, const TeloPoint& global) {
  if (sensor.isTilted()) {
    // The plane's point at global (X, Y), seen along the beam.
    const TeloPoint3 onPlane = sensor.crossing(global.first, 0.0, global.second, 0.0);
    const TeloPoint3 local = sensor.globalToLocal(onPlane);
    return TeloPoint(local.x, local.y);
  }
  // Undoes the sensor's placement: the shift is taken off first and the rotation applied to the
  // rest. With a shift of (1, 0) and phi of 90 degrees, the global point (1, 2) becomes (-2, 0).
  const std::pair<double, double> shift = sensor.getAlignment();
  const double dx = global.first - shift.first;
  const double dy = global.second - shift.second;
  const double c = std::cos(sensor.phi());
  const double s = std::sin(sensor.phi());
  return TeloPoint(dx * c - dy * s, dx * s + dy * c);
}
