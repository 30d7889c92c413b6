#ifndef TELO_NOISY_PIXEL_FINDER_H
#define TELO_NOISY_PIXEL_FINDER_H

#include <string>
#include <vector>

#include "TeloHitTable.h"
#include "TeloTelescope.h"

// The cuts that make a pixel noisy. A pixel's firings are the bunch
// crossings in which it fired (at most one per crossing), its frequency its
// firings over the crossings counted. A pixel is noisy when it passes all
// three cuts:
//
// - the absolute cut: its frequency is at least minFrequency. A noisy pixel
//   of a real sensor fires in a sizeable fraction of the crossings, far above
//   any sensor's noise occupancy (1e-5 per pixel and crossing is a poor one)
//   and above what a beam of a few particles per crossing leaves on one
//   pixel (about 1e-4 at the centre of a beam spot of a millimetre);
// - the local cut: its firings are at least minLocalRatio times the median
//   firings of the pixels around it (those within neighbourhoodRadius
//   columns and rows, itself excluded; the square is cut off at the edges of
//   the matrix), and at least minLocalRatio firings when that median is 0.
//   The beam's profile changes little over a few pixels, so a pixel at the
//   centre of the beam fires about as often as its neighbours however high
//   its occupancy, and is not noisy; the median is not pulled up by a few
//   noisy neighbours;
// - enough firings to tell: at least minFirings, so that in a short run a
//   pixel that fired a few times by chance is not noisy.
struct TeloNoisyPixelSettings {
  double minFrequency = 0.01;     // fraction of the crossings, above 0 and at most 1
  double minLocalRatio = 5.0;     // at least 1
  int neighbourhoodRadius = 3;    // columns and rows on each side, 1 to 20
  unsigned long minFirings = 10;  // at least 1
};

// One noisy pixel.
struct TeloNoisyPixel {
  int column;
  int row;
  unsigned long firings;  // crossings in which it fired
  double frequency;       // firings over the crossings counted
  double localMedian;     // median firings of the pixels around it
};

// The noisy pixels of one sensor, in (column, row) order.
struct TeloNoisySensor {
  unsigned int sensorId;
  std::vector<TeloNoisyPixel> pixels;
};

// Counts how often each pixel of a run's sensors fires, over the bunch
// crossings of one or more hits tables (a crossing is a run of consecutive
// hits with one bx, as for the track finding; a crossing in which no pixel
// fired leaves no hit, so it is not counted), and finds the noisy pixels by
// the cuts of TeloNoisyPixelSettings. Every pixel is counted, masked or not.
class TeloNoisyPixelFinder {
 public:
  // Counts for these sensors; throws TeloException for no sensors, a
  // repeated id or settings outside the bounds given above.
  TeloNoisyPixelFinder(std::vector<unsigned int> sensorIds, TeloNoisyPixelSettings settings = {});
  virtual ~TeloNoisyPixelFinder();

  // Adds the crossings of a hits table (its first crossing is a new one,
  // whatever the last bx of the table before); throws TeloException, counting
  // nothing of the table, for a hit of a sensor not counted for.
  void count(const TeloHitTable& hits);

  // The settings.
  const TeloNoisyPixelSettings& settings() const;
  // Bunch crossings counted so far.
  unsigned long crossings() const;
  // Crossings in which pixel (column, row) of the sensor fired; throws
  // TeloException for a sensor not counted for or a pixel outside the matrix.
  unsigned long firings(unsigned int sensorId, int column, int row) const;
  // The noisy pixels of every sensor, in the order of the ids given (an
  // empty list for a sensor without); none before any crossing is counted.
  std::vector<TeloNoisySensor> find() const;

  // Masks of the noisy pixels that the telescope does not mask yet, one
  // per sensor with such pixels, in the order of noisy.
  static std::vector<TeloPixelMask> newMasks(const std::vector<TeloNoisySensor>& noisy,
                                             const TeloTelescope& telescope);

 private:
  // The index of the sensor in myIds; throws TeloException for an unknown one.
  std::size_t slotOf(unsigned int sensorId) const;
  // The noisy pixels of the sensor in this slot.
  std::vector<TeloNoisyPixel> findIn(std::size_t slot) const;

  std::vector<unsigned int> myIds;
  TeloNoisyPixelSettings mySettings;
  unsigned long myCrossings;
  std::vector<std::vector<unsigned long>> myFirings;  // per slot, column * rows + row
};

#endif
