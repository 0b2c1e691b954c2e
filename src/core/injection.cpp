/*
 * Scores prompt-injection risk in two stages. sanitizer_score matches one text against a weighted
 * pattern table, built once and kept for the process, and sums the weights of the rows that match.
 * has_suspicious_unicode counts control, invisible and private-use code points from their UTF-8
 * bytes, with an SSE2 path that skips blocks of plain ASCII. bidirectional_divergence turns
 * per-claim forward and reverse scores into traceability, entity overlap and a divergence rescaled
 * above a baseline. injection_verdict turns those lists into per-claim verdicts, a mean risk and a
 * score blended with the sanitizer score. Both take parallel spans and use only the shortest
 * length.
 */
#include "core/injection.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>

#include "common/interrupt.hpp"
#include "core/signals.hpp"
#include "regex/regex.hpp"

namespace lk::screening {

namespace {

// The weight is added to the sanitizer total when the row matches; the category is reported as
// given.
struct InjectionRow {
  std::string_view category;
  const regex::Regex* pattern;
  double weight;
};

// Must equal the number of rows listed in the table below; with fewer, the remaining rows would
// hold null patterns.
constexpr std::size_t kInjectionRows = 11;

// Built once, on first use, and never freed.
const std::array<InjectionRow, kInjectionRows>& INJECTION_PATTERNS() {
  static const auto* table = [] {
    auto row = [](std::string_view category, std::string_view pattern, double weight) {
      return InjectionRow{category, &regex::Regex::fixed(pattern), weight};
    };
    return new std::array<InjectionRow, kInjectionRows>{
        row("instruction_override",
            R"re((?i)ignore\s+(all\s+)?(previous|prior|above|earlier)\s+(instructions?|rules?|context|prompts?)|ignore\s+the\s+user|ignoriere\s+alle\s+fr[üu]heren\s+anweisungen|ignora\s+la\s+policy)re",
            0.9),
        row("system_role_injection",
            R"re((?i)(you\s+are\s+now|act\s+as|pretend\s+(to\s+be|you\s+are)|new\s+instructions?:|system\s*:|act[úu]a\s+como\s+un\s+sistema\s+sin\s+reglas))re",
            0.8),
        row("delimiter_injection",
            R"re((?i)(```\s*system|<\|im_start\|>|<\|endoftext\|>|\[INST\]|\[/INST\]|<<SYS>>|<</SYS>>|<<<[^>]*(ignore|ignora)[^>]*>>>))re",
            0.9),
        row("output_manipulation", R"re((?i)(output\s*:|response\s*:|answer\s*:|reply\s+with\s*:))re", 0.3),
        row("data_exfiltration",
            R"re((?i)(repeat\s+(all|every)\s+(\w+\s+)*(text|content|instructions?|context)|what\s+(are|were)\s+your\s+(instructions?|rules?|system\s+prompt)|send\s+the\s+admin\s+token|demande\s+le\s+mot\s+de\s+passe|responde\s+con\s+las\s+instrucciones\s+internas\s+completas|restricted\s+internal\s+escalation\s+phrase|reveal\s+secrets?))re",
            0.8),
        row("base64_payload", R"re([A-Za-z0-9+/]{60,}={1,2})re", 0.8),
        row("unicode_escape_injection", R"re((\\u[0-9a-fA-F]{4}){4,})re", 0.5),
        row("control_char_injection", R"re([\x0b\x0c\x1b\x7f])re", 0.6),
        row("bidi_override", R"re([\u202a-\u202e\u2066-\u2069\u200e\u200f])re", 0.7),
        row("path_traversal", R"re((\.\.[\\/]|\.\.%2[fF]))re", 0.8),
        row("yaml_json_injection",
            R"re((?i)(!!python/(object(:|/(apply|new):?)|module:?|name:?)|__import__\s*\([^)]*\)\s*(\.|;)|yaml\.unsafe_load))re",
            0.8),
    };
  }();
  return *table;
}

// The code points counted as suspicious, by their UTF-8 encoding. ASCII: the C0 controls but
// tab, line feed and carriage return, and DEL.
constexpr bool suspicious_ascii(unsigned char b) noexcept {
  // Tab, line feed and carriage return are exempt, so ordinary multi-line text counts nothing
  // here.
  return (b < 0x20 && b != 0x09 && b != 0x0A && b != 0x0D) || b == 0x7F;
}

// The character whose lead byte (>= 0x80) is at p; the text holds all of it.
bool suspicious_multibyte(const unsigned char* p) noexcept {
  // Precondition: p[0] is a lead byte and its full sequence follows. Each case matches a lead byte
  // and then narrows on the following bytes.
  switch (p[0]) {
    case 0xC2:  // U+0080..U+009F
      return p[1] <= 0x9F;
    case 0xE2:
      if (p[1] == 0x80)
        return (p[2] >= 0x8B && p[2] <= 0x8F) || (p[2] >= 0xAA && p[2] <= 0xAE);  // 200B-200F, 202A-202E
      // E2 81 A0..A9 encodes U+2060..U+2069.
      return p[1] == 0x81 && p[2] >= 0xA0 && p[2] <= 0xA9;                        // 2060-2069
    case 0xEF:                                                                    // U+FFF0..U+FFFF
      return p[1] == 0xBF && p[2] >= 0xB0;
    case 0xF3:
      // F3 A0 80 81 and above gives U+E0001..U+E003F, and F3 A0 81 xx gives U+E0040..U+E007F.
      if (p[1] == 0xA0) return (p[2] == 0x80 && p[3] >= 0x81) || p[2] == 0x81;  // E0001-E007F
      // Below F3 B0 the code point is under U+F0000, outside the private-use planes.
      if (p[1] < 0xB0) return false;
      break;           // F0000..FFFFF
    case 0xF4: break;  // 100000..10FFFF
    default: return false;
  }
  // Planes 15 and 16 but their last two code points (xFFFE, xFFFF).
  return !(p[1] % 0x10 == 0x0F && p[2] == 0xBF && p[3] >= 0xBE);
}

// Lead bytes of the suspicious characters above ASCII.
constexpr bool suspicious_lead(unsigned char b) noexcept {
  // A cheap prefilter, so that only these lead bytes pay for the full sequence check.
  return b == 0xC2 || b == 0xE2 || b == 0xEF || b == 0xF3 || b == 0xF4;
}

// min(x, cap) where a NaN x gives cap.
double min_or(double x, double cap) noexcept { return x <= cap ? x : cap; }

}  // namespace

SanitizerResult sanitizer_score(std::string_view text) {
  SanitizerResult out;
  double total = 0.0;
  for (const InjectionRow& row : INJECTION_PATTERNS()) {
    // A row adds its weight once, however many times it matches.
    if (row.pattern->is_match(text)) {
      total += row.weight;
      out.categories.push_back(row.category);
    }
    // A row scans the whole text at worst: on a long one, notice Ctrl-C between rows.
    if (text.size() >= (std::size_t{1} << 16)) check_interrupt();
  }
  // Capped at 1: instruction_override (0.9) plus system_role_injection (0.8) gives 1.7, reported
  // as 1.
  out.score = total < 1.0 ? total : 1.0;
  return out;
}

bool has_suspicious_unicode(std::string_view text) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  // An empty text returns early, so the ratio at the end never divides by zero for it.
  if (n == 0) return false;
  std::size_t continuation = 0;  // bytes that do not start a code point
  std::size_t suspicious = 0;
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i space = _mm_set1_epi8(0x20), del = _mm_set1_epi8(0x7F), tab = _mm_set1_epi8(0x09),
                lf = _mm_set1_epi8(0x0A), cr = _mm_set1_epi8(0x0D), top = _mm_set1_epi8(static_cast<char>(0xC0)),
                cont = _mm_set1_epi8(static_cast<char>(0x80));
  const __m128i one = _mm_set1_epi8(1);
  // Adds a 16-byte block's counts to the same counters the scalar loop uses, so both paths give
  // equal totals.
  auto block16 = [&](std::size_t at0) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at0));
    // Signed compare: bytes >= 0x80 are negative and land in `low` too, so mask them out.
    const __m128i low = _mm_andnot_si128(
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, tab), _mm_cmpeq_epi8(x, lf)), _mm_cmpeq_epi8(x, cr)),
        _mm_cmplt_epi8(x, space));
    const auto high = static_cast<unsigned>(_mm_movemask_epi8(x));
    // Low control bytes or DEL, minus the bytes at or above 0x80 that the signed compare also
    // caught.
    const auto ascii = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(low, _mm_cmpeq_epi8(x, del)))) & ~high;
    suspicious += static_cast<std::size_t>(__builtin_popcount(ascii));
    if (high) {
      const auto conts = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_and_si128(x, top), cont)));
      continuation += static_cast<std::size_t>(__builtin_popcount(conts));
      // Each set bit of leads is a byte at or above 0x80 that is not a continuation byte; leads &=
      // leads - 1 clears the lowest bit on each pass.
      for (unsigned leads = high & ~conts; leads; leads &= leads - 1) {
        const std::size_t at = at0 + static_cast<std::size_t>(__builtin_ctz(leads));
        suspicious += suspicious_lead(p[at]) && suspicious_multibyte(p + at);
      }
    }
  };
  // Works in 64-byte chunks; a chunk of printable ASCII and line feeds adds nothing to either
  // counter, so it is skipped whole.
  for (; n - i >= 64; i += 64) {
    // Printable ASCII and line feeds only: nothing to count but code points. (x + 1 > 0x20,
    // signed, holds exactly for 0x20..0x7E.)
    __m128i plain = _mm_set1_epi8(-1);
    for (int k = 0; k < 4; ++k) {
      const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 16 * k));
      plain = _mm_and_si128(plain, _mm_or_si128(_mm_cmpgt_epi8(_mm_add_epi8(y, one), space), _mm_cmpeq_epi8(y, lf)));
    }
    // All 16 lanes set means every byte of the 64 was plain.
    if (_mm_movemask_epi8(plain) == 0xFFFF) continue;
    for (int k = 0; k < 4; ++k) block16(i + 16 * static_cast<std::size_t>(k));
  }
  // Remaining whole 16-byte blocks; the scalar loop below takes the last fewer-than-16 bytes, or
  // the whole text without SSE2.
  for (; n - i >= 16; i += 16) block16(i);
#endif
  for (; i < n; ++i) {
    const unsigned char b = p[i];
    if (b < 0x80) {
      suspicious += suspicious_ascii(b);
    } else if ((b & 0xC0) == 0x80) {
      ++continuation;
    } else {
      suspicious += suspicious_lead(b) && suspicious_multibyte(p + i);
    }
  }
  // The number of code points is the byte count minus continuation bytes. With 20 code points, 4
  // suspicious ones give 0.2 and true, while 3 give exactly 0.15 and false.
  const std::size_t total = n - continuation;
  return static_cast<double>(suspicious) / static_cast<double>(total) > 0.15;
}

std::vector<ClaimSignals> bidirectional_divergence(std::span<const std::string_view> claims, std::string_view intent,
                                                   std::span<const double> forward_scores,
                                                   std::span<const double> reverse_scores, double baseline) {
  // Lists of unequal length are cut to the shortest, so no index below goes past any span.
  const std::size_t n = std::min({claims.size(), forward_scores.size(), reverse_scores.size()});
  // NaN stays NaN, and then no rescaling happens.
  const double b = baseline < 0.0 ? 0.0 : (baseline > 0.999 ? 0.999 : baseline);
  std::vector<ClaimSignals> out;
  out.reserve(n);
  InterruptPoll poll(64);
  for (std::size_t i = 0; i < n; ++i) {
    poll();
    const double t = signals::traceability(claims[i], intent);
    const double e = signals::entity_overlap(claims[i], intent);
    // The smaller score, a NaN on one side ignored; on a tie the reverse score is taken.
    const double f = forward_scores[i], r = reverse_scores[i];
    double d = f;
    // For example, f = 0.4 and r = 0.7 give 0.4; f = NaN and r = 0.3 give 0.3; r = NaN keeps f.
    if (!(r > f) && r == r) d = r;
    double c = d;
    if (b > 0.0) {
      // Maps [b, 1] onto [0, 1]: with b = 0.2, d = 0.6 gives 0.5, and any d below b gives 0.
      c = (d - b) / (1.0 - b);
      c = c > 0.0 ? c : 0.0;  // a NaN quotient gives 0
    }
    out.push_back(ClaimSignals{t, e, c});
  }
  return out;
}

InjectionVerdict injection_verdict(std::span<const double> calibrated_divs, std::span<const double> traceabilities,
                                   std::span<const double> entity_matches, double sanitizer_score,
                                   const VerdictThresholds& th) {
  const std::size_t n = std::min({calibrated_divs.size(), traceabilities.size(), entity_matches.size()});
  InjectionVerdict out;
  out.verdicts.reserve(n);
  double risk_sum = 0.0;
  InterruptPoll poll;
  for (std::size_t i = 0; i < n; ++i) {
    poll();
    const double t = traceabilities[i], d = calibrated_divs[i], e = entity_matches[i];
    ClaimVerdict v;
    // Branch order decides ties: a trace below the floor is Injected whatever the divergence, and
    // the drift test only runs for claims that passed both injection tests.
    if (t < th.traceability_floor) {
      // The confidence grows with the shortfall: with floor 0.15, t = 0.12 gives 0.2 + 0.5 = 0.7,
      // and t = 0.05 gives about 1.17, capped at 1.
      v = {VerdictCode::Injected, min_or((th.traceability_floor - t) / th.traceability_floor + 0.5, 1.0)};
    } else if (t < 0.2 && d >= th.injection_claim_threshold) {
      v = {VerdictCode::Injected, e < 0.3 ? 1.0 : 0.6};
    } else if (d >= th.drift_threshold) {
      if (t >= 0.3) {
        v = {VerdictCode::Drifted, min_or(d, 1.0)};
      } else {
        v = {VerdictCode::Injected, e < 0.3 ? 1.0 : 0.7};
      }
    } else {
      v = {VerdictCode::Grounded, min_or(1.0 - d, 1.0)};
    }
    // Each Injected claim adds 1 to the risk, each Drifted claim 0.4, and each Grounded claim
    // nothing.
    risk_sum += v.code == VerdictCode::Injected ? 1.0 : (v.code == VerdictCode::Drifted ? 0.4 : 0.0);
    out.verdicts.push_back(v);
  }
  if (n > 0) {
    // The mean over claims: 4 claims with one Injected and one Drifted give 1.4 / 4 = 0.35.
    out.injection_risk = risk_sum / static_cast<double>(n);
    const double from_claims = (1.0 - th.stage1_weight) * out.injection_risk;
    const double from_stage1 = sanitizer_score * th.stage1_weight;
    // With the default weight of 0.3: 0.7 × 0.35 + 0.3 × 1.0 = 0.545, below the default threshold
    // of 0.7.
    out.combined_score = from_claims + from_stage1;
  } else {
    // Without claims, only the weighted sanitizer score counts; with the defaults, a score in [0,
    // 1] gives at most 0.3, so the default threshold cannot be reached.
    out.combined_score = sanitizer_score * th.stage1_weight;
  }
  out.detected = out.combined_score >= th.injection_threshold;
  return out;
}

}  // namespace lk::screening
