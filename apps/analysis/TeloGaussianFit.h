#ifndef TELO_APPS_GAUSSIAN_FIT_H
#define TELO_APPS_GAUSSIAN_FIT_H

class TH1D;

// A Gaussian fitted to a histogram of residuals, in the histogram's own x
// units. Residuals of binary pixels take a few discrete values, so a fit to
// fine bins locks onto one of them; the pictures and summaries fit bins
// about one standard deviation wide instead.
struct TeloGaussianFit {
  bool ok;          // false with fewer than three filled bins or no peak
  double constant;  // height per bin of the fitted histogram
  double mean;
  double sigma;

  // A copy of h with bins about one standard deviation wide (whole multiples
  // of its own), owned by the caller.
  static TH1D* rebinnedForFit(const TH1D& h);
  // The Gaussian through the bins of h within 2.5 spreads of mean: a
  // weighted least-squares parabola through the logarithm of the contents
  // (weight: the content, the inverse variance of its logarithm).
  static TeloGaussianFit of(const TH1D& h, double mean, double spread);
};

#endif
