/*
 * Builds the fixed 16-layer coupling matrix and carries out the shared scalar steps: the order
 * parameter, the two phase wraps, a clock-based seed and one normal draw from the xorshift
 * generator.
 */
#include "models/numerics.hpp"

#include <cmath>
#include <ctime>

namespace lk::models {

KnmMatrix build_knm_matrix() {
  KnmMatrix k{};
  for (std::size_t i = 0; i < kLayers; ++i) {
    for (std::size_t j = 0; j < kLayers; ++j) {
      if (i == j) continue;
      const double d = static_cast<double>(i > j ? i - j : j - i);
      // The base coupling decays with layer distance: adjacent layers (d = 1) get 0.45 *
      // exp(-0.3), about 0.333, and layers 0 and 15 (d = 15) get about 0.005.
      k[i * kLayers + j] = 0.45 * std::exp(-0.3 * d);
    }
  }
  const auto pair = [&k](std::size_t i, std::size_t j, double v) {
    k[i * kLayers + j] = v;
    k[j * kLayers + i] = v;
  };
  // Six pairs override the distance rule in both directions; for example, (0, 15) rises from about
  // 0.005 to 0.05 and (4, 6) drops from about 0.247 to 0.15.
  pair(0, 1, 0.302);
  pair(1, 2, 0.201);
  pair(2, 3, 0.252);
  pair(3, 4, 0.154);
  pair(0, 15, 0.05);
  pair(4, 6, 0.15);
  // Already symmetric at this point; kept so that the builder's result never depends on that.
  for (std::size_t i = 0; i < kLayers; ++i) {
    for (std::size_t j = i + 1; j < kLayers; ++j) {
      const double v = (k[i * kLayers + j] + k[j * kLayers + i]) * 0.5;
      k[i * kLayers + j] = v;
      k[j * kLayers + i] = v;
    }
  }
  for (std::size_t i = 0; i < kLayers; ++i) k[i * kLayers + i] = 0.0;
  return k;
}

double order_parameter(std::span<const double> theta) noexcept {
  if (theta.empty()) return 0.0;
  double sum_sin = 0.0;
  double sum_cos = 0.0;
  for (double t : theta) {
    sum_sin += std::sin(t);
    sum_cos += std::cos(t);
  }
  const double n = static_cast<double>(theta.size());
  const double s = sum_sin / n;
  const double c = sum_cos / n;
  const double r = std::sqrt(c * c + s * s);
  // Rounding in the sums can leave r a hair above 1.0 when all phases are equal; the cap keeps it
  // in range.
  return 1.0 < r ? 1.0 : r;  // NaN fails the test and is returned
}

double wrap_phase(double x) noexcept {
  const double r = std::fmod(x, kTwoPi);
  // fmod keeps the sign of x, so a negative remainder is shifted up: -1.0 becomes 2pi - 1, about
  // 5.283.
  return r < 0.0 ? r + kTwoPi : r;
}

// Trace for x = 4: (4 + pi) mod 2pi is 0.858, the second fmod leaves it, and minus pi gives
// -2.283; the inner fmod alone would stay negative for x below -pi.
double wrap_phase_signed(double x) noexcept { return std::fmod(std::fmod(x + kPi, kTwoPi) + kTwoPi, kTwoPi) - kPi; }

std::uint64_t time_seed() noexcept {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  // The caller's generator turns a 0 seed into its fallback seed.
  if (ts.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

double box_muller_normal(XorShift64& rng) noexcept {
  const double u1 = rng.next_f64();
  const double u2 = rng.next_f64();
  // u1 can be exactly 0, where log is -inf; the floor caps r at about 37.2.
  const double r = std::sqrt(-2.0 * std::log(std::fmax(u1, 1e-300)));
  return std::cos(u2 * kTwoPi) * r;
}

}  // namespace lk::models
