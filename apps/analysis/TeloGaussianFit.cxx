/*
 * Finds a Gaussian's height, mean and width from a residual histogram in closed form, without a
 * minimiser: either from a parabola through the logarithms of the bin contents, or from a straight
 * line of bin edges against normal quantiles. Both ways start from a result marked not ok and
 * return it as soon as the data determine no peak, so the numbers mean something only where ok is
 * true.
 */
#include "analysis/TeloGaussianFit.h"

#include <TH1.h>
#include <TMath.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

TH1D* TeloGaussianFit::rebinnedForFit(const TH1D& h) {
  const int bins = h.GetNbinsX();
  const double target = h.GetStdDev() / h.GetXaxis()->GetBinWidth(1);
  int factor = 1;
  // Only divisors of the bin count are tried, so Rebin leaves no bins over: 200 bins with a
  // standard deviation of 7.3 bins give 5, hence 40 bins.
  for (int f = 2; f <= 40; ++f)
    if (bins % f == 0 && f <= target) factor = f;
  auto* coarse = static_cast<TH1D*>(h.Clone((std::string(h.GetName()) + "_fit").c_str()));
  // Detached, so that no open ROOT directory deletes the caller's copy.
  coarse->SetDirectory(nullptr);
  coarse->Rebin(factor);
  return coarse;
}

TeloGaussianFit TeloGaussianFit::of(const TH1D& h, double mean, double spread) {
  // Sums of w x^j (j = 0..4) and w x^j ln(n) (j = 0..2), x relative to the mean.
  double s[5] = {0, 0, 0, 0, 0}, t[3] = {0, 0, 0};
  int used = 0;
  for (int bin = 1; bin <= h.GetNbinsX(); ++bin) {
    const double n = h.GetBinContent(bin);
    const double x = h.GetXaxis()->GetBinCenter(bin) - mean;
    // An empty bin has no logarithm.
    if (n <= 0 || std::fabs(x) > 2.5 * spread) continue;
    ++used;
    double power = n;
    for (int j = 0; j < 5; ++j, power *= x) {
      s[j] += power;
      if (j < 3) t[j] += power * std::log(n);
    }
  }
  TeloGaussianFit fit{false, 0, 0, 0};
  if (used < 3) return fit;
  // Normal equations of ln(n) = a + b x + c x^2, by Cramer's rule.
  const double m[3][3] = {{s[0], s[1], s[2]}, {s[1], s[2], s[3]}, {s[2], s[3], s[4]}};
  const auto det = [](const double a[3][3]) {
    return a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) -
           a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0]) +
           a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]);
  };
  const double d = det(m);
  double coefficients[3];
  for (int c = 0; c < 3; ++c) {
    double r[3][3];
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) r[i][j] = j == c ? t[i] : m[i][j];
    coefficients[c] = det(r) / d;
  }
  const double a = coefficients[0], b = coefficients[1], c = coefficients[2];
  // Written negated so that a NaN from a zero determinant also ends here; a parabola that opens
  // upwards has no peak.
  if (!(c < 0) || !std::isfinite(a) || !std::isfinite(b)) return fit;
  const double sigma = std::sqrt(-1 / (2 * c));
  const double centre = -b / (2 * c);
  // With b = 0.5 and c = -0.125, sigma is 2, the centre lies 2 above the given mean, and the
  // height is exp(a + 0.5).
  fit = TeloGaussianFit{true, std::exp(a - b * b / (4 * c)), mean + centre, sigma};
  return fit;
}

TeloGaussianFit TeloGaussianFit::ofCumulative(const TH1D& h, double binWidth) {
  TeloGaussianFit fit{false, 0, 0, 0};
  double total = 0;
  for (int bin = 1; bin <= h.GetNbinsX(); ++bin) total += std::max(0.0, h.GetBinContent(bin));
  if (!(total > 0)) return fit;
  // (edge, normal quantile of the fraction below it) between filled bins.
  std::vector<std::pair<double, double>> steps;
  double below = 0, previous = 0;
  for (int bin = 1; bin <= h.GetNbinsX(); ++bin) {
    const double n = h.GetBinContent(bin);
    if (!(n > 0)) continue;
    const double centre = h.GetXaxis()->GetBinCenter(bin);
    const double fraction = below / total;
    // The fraction excludes this bin, so it belongs to the gap before it: contents 10, 0, 30 at 1,
    // 2, 3 give the edge 2 with the fraction 0.25.
    if (below > 0 && fraction >= 0.02 && fraction <= 0.98)
      steps.emplace_back((previous + centre) / 2, TMath::NormQuantile(fraction));
    below += n;
    previous = centre;
  }
  // Weighted least squares of edge = mean + sigma * quantile.
  double sw = 0, sz = 0, sx = 0, szz = 0, szx = 0;
  for (const auto& step : steps) {
    const double z = step.second;
    const double w = std::exp(-z * z / 2);
    sw += w;
    sz += w * z;
    sx += w * step.first;
    szz += w * z * z;
    szx += w * z * step.first;
  }
  const double d = sw * szz - sz * sz;
  if (steps.size() < 2 || !(d > 0)) return fit;
  const double sigma = (sw * szx - sz * sx) / d;
  const double mean = (sx - sigma * sz) / sw;
  if (!(sigma > 0) || !std::isfinite(sigma) || !std::isfinite(mean)) return fit;
  // The height follows from the area, total * binWidth = height * sigma * sqrt(2 pi).
  return TeloGaussianFit{true, total * binWidth / (sigma * std::sqrt(2 * M_PI)), mean, sigma};
}
