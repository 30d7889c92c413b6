#ifndef TELO_APPS_S_CURVE_H
#define TELO_APPS_S_CURVE_H

#include <string>

// Efficiency of a pixel variant as a function of the discriminator
// threshold: an error-function step that falls from its plateau to zero,
// reaching half the plateau at threshold50 over a width of width
// (threshold units):
//   efficiency(t) = plateau * erfc((t - threshold50) / (sqrt(2) * width)) / 2.
class TeloSCurve {
 public:
  // Throws std::invalid_argument unless 0 <= plateau <= 1 and width > 0.
  TeloSCurve(double plateau, double threshold50, double width);

  double efficiency(unsigned int threshold) const;
  double plateau() const;
  double threshold50() const;
  double width() const;
  // "plateau,threshold50,width", the form the command line takes.
  std::string text() const;

 private:
  double myPlateau;
  double myThreshold50;
  double myWidth;
};

#endif
