#ifndef TELO_APPS_SENSOR_RESPONSE_H
#define TELO_APPS_SENSOR_RESPONSE_H

#include <cstddef>
#include <vector>

#include "TeloSensor.h"

class TRandom;

// How a sensor answers a particle: its charge, the charge cloud's spread,
// the pixels' thresholds and noise, and the noisy pixels. Charges are in
// electrons.
struct TeloSensorResponseSettings {
  // Thickness of the default sensor, um.
  static constexpr double kDefaultThicknessUm = 200.0;

  // Spread (um) of the charge cloud of a sensor of thicknessUm: the
  // diffusion of carriers drifting across the whole thickness in the mean
  // field of a 50 V bias at room temperature, thickness * sqrt(2 kT/q / 50 V)
  // (6.4 um for 200 um).
  static double defaultDiffusionUm(double thicknessUm);

  double mpvElectrons = 14000.0;         // most probable deposit: 200 um of silicon, 70 e/um
  double landauWidthElectrons = 1300.0;  // Landau width (ROOT's sigma; FWHM about 4 times it)
  double diffusionUm = defaultDiffusionUm(kDefaultThicknessUm);  // Gaussian sigma of the cloud
  double thresholdElectrons = 1000.0;                            // mean threshold of the pixels
  double thresholdDispersionElectrons = 50.0;  // Gaussian spread of it over the pixels
  double noiseElectrons = 100.0;               // Gaussian noise per pixel and crossing
  unsigned int noisyPixels = 0;                // per sensor
  double noisyRate = 0.0;                      // firing probability of a noisy pixel per crossing
};

// The pixels of a sensor as a particle makes them fire.
//
// A particle deposits a charge drawn from a Landau distribution of most
// probable value mpvElectrons and width landauWidthElectrons (cut at 50
// times the most probable value, and at 0). The charge spreads as a
// two-dimensional Gaussian cloud of sigma diffusionUm around the crossing
// point; each pixel collects the cloud integrated over its area (a product
// of error functions in x and y), over the crossing's pixel and its
// neighbours out to 5 sigma (at least one pixel around). Charge falling on
// dead area is lost, and a crossing of dead area deposits nothing.
// The settings are those of the built-in type's 200 um; a sensor of another
// type follows its own: its pitch and matrix, and the most probable charge,
// the Landau width and the cloud's sigma scale with its thickness. On a
// tilted sensor the charge is deposited evenly along the particle's path
// through the thickness, whose projection on the sensor's plane is
// thickness * tan(angle to the normal) long, each piece spreading as a cloud. A pixel
// fires when its collected charge plus its noise (Gaussian, noiseElectrons,
// drawn anew each crossing) passes its threshold, and records that charge.
// Each pixel's threshold is drawn once for the run: Gaussian around
// thresholdElectrons with thresholdDispersionElectrons, at least 0. The
// noisy pixels of each sensor (distinct, uniform over the matrix) fire with
// noisyRate in each crossing, recording their threshold plus the absolute
// value of a noise draw. Thresholds and noisy pixels come from the seed
// alone; the draws of each crossing from the caller's generator.
class TeloSensorResponse {
 public:
  // A share of one particle's charge on one pixel (electrons).
  struct Deposit {
    TeloPixelHit pixel;
    double charge;
    int particle;
  };
  // A fired pixel, its recorded charge (electrons) and the particle that
  // gave it the most charge (-1 for a noisy pixel).
  struct FiredPixel {
    TeloPixelHit pixel;
    double charge;
    int particle;
  };

  // Throws std::invalid_argument naming the setting for settings out of
  // their ranges: MPV in 100-1e7 e, width in 0-MPV, diffusion in 0-100 um,
  // threshold in 0-1e7 e, its dispersion and the noise in 0-1e6 e, noisy
  // pixels in 0-10000 per sensor, their rate in 0-1.
  static void validate(const TeloSensorResponseSettings& settings);

  // The response of sensors sensors, thresholds and noisy pixels drawn from
  // seed; throws as validate.
  TeloSensorResponse(const TeloSensorResponseSettings& settings, std::size_t sensors,
                     unsigned long seed);
  // The same for sensors of these types (slot i of types[i]; none null);
  // sensors of the built-in type draw what the constructor above draws.
  TeloSensorResponse(const TeloSensorResponseSettings& settings,
                     const std::vector<const TeloSensorType*>& types, unsigned long seed);
  virtual ~TeloSensorResponse();

  const TeloSensorResponseSettings& settings() const;
  // A charge deposit drawn from the Landau distribution, electrons.
  double drawCharge(TRandom& random) const;
  // The same in sensor: scaled by its thickness over 200 um.
  double drawCharge(TRandom& random, const TeloSensor& sensor) const;
  // Thickness of sensor (mm): its type's, 0.2 for the built-in type.
  static double thicknessMmOf(const TeloSensor& sensor);
  // Fraction of a cloud centred on the local point (mm) that pixel collects;
  // 0 for a pixel outside the matrix.
  double fractionOn(const TeloPoint& local, const TeloPixelHit& pixel) const;
  // Appends to deposits the shares of charge (electrons) of a particle that
  // crosses sensor at the global point crossing; nothing when the point lies
  // on no pixel. Returns the index in deposits of the share of the pixel
  // that collected the most (deposits.size() before the call when none).
  std::size_t deposit(const TeloSensor& sensor, const TeloPoint& crossing, double charge,
                      int particle, std::vector<Deposit>& deposits) const;
  // The same for a particle of global slopes (dx/dz, dy/dz): on a tilted
  // sensor along its path through the thickness, crossing being where it
  // crosses the sensor's mid-plane; as the one above on an untilted one.
  std::size_t deposit(const TeloSensor& sensor, const TeloPoint& crossing, TeloPoint slopes,
                      double charge, int particle, std::vector<Deposit>& deposits) const;
  // The pixels of sensor slot that fire from deposits (summed per pixel),
  // sorted by (column, row). Each pixel of forced fires even below its
  // threshold, recording at least its threshold: a pixel the sensor is
  // known to have recorded.
  std::vector<FiredPixel> readOut(std::size_t slot, const std::vector<Deposit>& deposits,
                                  const std::vector<TeloPixelHit>& forced, TRandom& random) const;
  // The noisy pixels of sensor slot that fire in this crossing, appended.
  void addNoisyHits(std::size_t slot, TRandom& random, std::vector<FiredPixel>& fired) const;
  // Threshold of a pixel of sensor slot, electrons.
  double threshold(std::size_t slot, const TeloPixelHit& pixel) const;
  // The noisy pixels of sensor slot, in the order drawn.
  const std::vector<TeloPixelHit>& noisyPixels(std::size_t slot) const;
  // The local point (mm) of sensor at the global point, on a pixel or not.
  static TeloPoint localPointOf(const TeloSensor& sensor, const TeloPoint& global);

 private:
  // Pixels beyond the crossing's that a cloud reaches, in each direction.
  int reach() const;
  // Sigma of the charge cloud in sensor, mm.
  double sigmaMmOf(const TeloSensor& sensor) const;
  // Share of a cloud centred on the local point (mm) that pixel of sensor
  // (of any type) collects.
  double fractionOn(const TeloSensor& sensor, const TeloPoint& local,
                    const TeloPixelHit& pixel) const;
  // The deposits along a tilted sensor's path.
  std::size_t depositAlongPath(const TeloSensor& sensor, const TeloPoint& crossing,
                               TeloPoint slopes, double charge, int particle,
                               std::vector<Deposit>& deposits) const;

  TeloSensorResponseSettings mySettings;
  std::vector<std::vector<double>> myThresholds;  // per sensor, column * rows + row
  std::vector<int> myRows;                        // per sensor, of its type
  std::vector<std::vector<TeloPixelHit>> myNoisyPixels;
};

#endif
