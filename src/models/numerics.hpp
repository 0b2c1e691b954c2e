// Tables and small numerical operations shared by the phase-oscillator models: the sixteen layer
// frequencies, the coupling matrix, the order parameter, the two phase wraps, the models' own
// xorshift generator and its normal draw.
//
// Every model applies these exactly as written here, so that all of them agree bit for bit with
// each other and with a plain Python loop over the same formulas (glibc's scalar libm, sums in
// index order, each expression in its written grouping).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace lk::models {

inline constexpr double kPi = 3.141592653589793;
inline constexpr double kTwoPi = 6.283185307179586;

inline constexpr std::size_t kLayers = 16;

// Natural angular frequency of each layer, radians per unit of model time.
inline constexpr std::array<double, kLayers> LAYER_OMEGA{
    1.329, 251.327, 0.628, 31.416, 6.283, 49.199, 3.142, 0.105, 1.571, 0.942, 0.209, 0.042, 0.013, 0.006, 0.003, 0.991,
};

// The boundary threshold on p_h1.
inline constexpr double TCBO_TAU_H1 = 0.72;

// 16 x 16, row-major: K[i * 16 + j] is how strongly layer j pulls on layer i.
using KnmMatrix = std::array<double, kLayers * kLayers>;

// A fresh copy of the fixed coupling matrix: symmetric, zero diagonal, positive elsewhere.
KnmMatrix build_knm_matrix();

// Magnitude of the mean phasor, at most 1.0 (NaN for a non-finite phase); 0.0 when empty.
double order_parameter(std::span<const double> theta) noexcept;

// x reduced towards [0, 2pi) by the exact remainder; -0.0 and NaN pass through.
double wrap_phase(double x) noexcept;

// A phase difference reduced towards [-pi, pi).
double wrap_phase_signed(double x) noexcept;

inline constexpr std::uint64_t XORSHIFT_FALLBACK_SEED = 0xDEADBEEFCAFEBABEull;

// The models' own generator. Each model owns one; the state is never zero.
class XorShift64 {
 public:
  explicit constexpr XorShift64(std::uint64_t seed) noexcept : state_(seed ? seed : XORSHIFT_FALLBACK_SEED) {}

  constexpr std::uint64_t next_u64() noexcept {
    std::uint64_t x = state_;
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    state_ = x;
    return x;
  }

  // Uniform in [0, 1): the top 53 bits of one step, scaled exactly.
  constexpr double next_f64() noexcept { return static_cast<double>(next_u64() >> 11) * 1.1102230246251565e-16; }

  constexpr std::uint64_t state() const noexcept { return state_; }

 private:
  std::uint64_t state_;
};

// Nanoseconds since the UNIX epoch from the real-time clock (wrapping); 0 before the epoch.
std::uint64_t time_seed() noexcept;

// One standard normal from exactly two generator steps (the cosine branch only).
double box_muller_normal(XorShift64& rng) noexcept;

}  // namespace lk::models
