#ifndef TELO_APPS_GAUSSIAN_FIT_H
#define TELO_APPS_GAUSSIAN_FIT_H

class TH1D;

// A Gaussian fitted to a histogram of residuals, in the histogram's own x
// units. Residuals of binary pixels take a few discrete values, so a fit to
// bins (fine or coarse) follows the lattice of the values rather than their
// spread; the pictures and summaries fit the cumulative distribution.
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
  // The Gaussian whose cumulative distribution best matches that of h at
  // the midpoints between its filled bins (a least-squares line of the bins'
  // edges against the normal quantiles of the fraction below them, from 2 %
  // to 98 %, weighted by the normal density there). Residuals on a lattice,
  // as those of binary pixels, fill a few bins; their steps of the cumulative
  // distribution lie between the lattice points, whatever the bins, so the
  // width follows their spread instead of the bins'. The constant is the
  // height per bin of width binWidth (in x units).
  static TeloGaussianFit ofCumulative(const TH1D& h, double binWidth);
};

#endif
