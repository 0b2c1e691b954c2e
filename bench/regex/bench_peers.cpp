// Our engine side by side with RE2 and PCRE2-JIT (benchmark-only dependencies): the number of
// successive leftmost-first matches of each pattern in each text, timed per engine, with every
// engine's count printed so that the driver can flag disagreements. bench_peers.py drives it.
// Output, one line per pattern and text:
//   name <TAB> bytes <TAB> ns ours <TAB> ns re2 <TAB> ns pcre2 <TAB> count ours <TAB> re2 <TAB> pcre2
// A time or count of -1: the engine rejected the pattern or hit its own limit.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <re2/re2.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "regex/regex.hpp"

namespace {

std::size_t next_boundary(const std::string& t, std::size_t i) {
  ++i;
  while (i < t.size() && (static_cast<unsigned char>(t[i]) & 0xC0) == 0x80) ++i;
  return i;
}

// The all-matches loop of our engine, on a peer: an empty match where the previous one ended is
// skipped by searching again from the next character.
long count_re2(const RE2& re, const std::string& t) {
  long n = 0;
  std::size_t pos = 0, last = static_cast<std::size_t>(-1);
  re2::StringPiece m;
  while (pos <= t.size()) {
    if (!re.Match(t, pos, t.size(), RE2::UNANCHORED, &m, 1)) break;
    const std::size_t s = static_cast<std::size_t>(m.data() - t.data()), e = s + m.size();
    if (s == e && e == last) {
      if (pos >= t.size()) break;
      pos = next_boundary(t, pos);
      if (!re.Match(t, pos, t.size(), RE2::UNANCHORED, &m, 1)) break;
      const std::size_t s2 = static_cast<std::size_t>(m.data() - t.data());
      ++n;
      pos = last = s2 + m.size();
      continue;
    }
    ++n;
    pos = last = e;
  }
  return n;
}

struct Pcre {
  pcre2_code* code = nullptr;
  pcre2_match_data* md = nullptr;
  pcre2_match_context* mc = nullptr;
  ~Pcre() {
    if (md) pcre2_match_data_free(md);
    if (mc) pcre2_match_context_free(mc);
    if (code) pcre2_code_free(code);
  }
};

long count_pcre(const Pcre& re, const std::string& t) {
  long n = 0;
  std::size_t pos = 0, last = static_cast<std::size_t>(-1);
  const auto* subject = reinterpret_cast<PCRE2_SPTR>(t.data());
  auto find = [&](std::size_t from, std::size_t& s, std::size_t& e) -> int {
    const int rc = pcre2_jit_match(re.code, subject, t.size(), from, PCRE2_NO_UTF_CHECK, re.md, re.mc);
    if (rc < 0) return rc == PCRE2_ERROR_NOMATCH ? 0 : -1;
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(re.md);
    s = ov[0];
    e = ov[1];
    return 1;
  };
  while (pos <= t.size()) {
    std::size_t s = 0, e = 0;
    int r = find(pos, s, e);
    if (r < 0) return -1;
    if (r == 0) break;
    if (s == e && e == last) {
      if (pos >= t.size()) break;
      pos = next_boundary(t, pos);
      r = find(pos, s, e);
      if (r < 0) return -1;
      if (r == 0) break;
    }
    ++n;
    pos = last = e;
  }
  return n;
}

std::string read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Best time of one call, in ns: batches of at least 40 ms (one call when a call takes longer),
// the fastest of three.
double time_ns(const std::function<long()>& fn) {
  using clock = std::chrono::steady_clock;
  volatile long sink = 0;
  long iters = 1;
  for (;;) {
    auto t0 = clock::now();
    for (long i = 0; i < iters; ++i) sink = sink + fn();
    const double s = std::chrono::duration<double>(clock::now() - t0).count();
    if (s >= 0.04) break;
    iters *= s > 0.004 ? 2 : 10;
  }
  double best = 1e300;
  for (int b = 0; b < 3; ++b) {
    auto t0 = clock::now();
    for (long i = 0; i < iters; ++i) sink = sink + fn();
    const double ns = std::chrono::duration<double, std::nano>(clock::now() - t0).count() / static_cast<double>(iters);
    best = std::min(best, ns);
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s PATTERNS.tsv TEXT...\n", argv[0]);
    return 2;
  }
  struct Pat {
    std::string name;
    std::unique_ptr<lk::regex::Regex> ours;
    std::unique_ptr<RE2> re2;
    std::unique_ptr<Pcre> pcre;
  };
  std::vector<Pat> pats;
  std::istringstream lines(read_file(argv[1]));
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    const std::size_t a = line.find('\t');
    Pat p;
    p.name = line.substr(0, a);
    const std::string pattern = line.substr(a + 1);
    auto ours = lk::regex::Regex::compile(pattern);
    if (auto* r = std::get_if<lk::regex::Regex>(&ours)) p.ours = std::make_unique<lk::regex::Regex>(*r);
    RE2::Options o;
    o.set_log_errors(false);
    o.set_max_mem(int64_t{256} << 20);
    auto re2 = std::make_unique<RE2>(pattern, o);
    if (re2->ok()) p.re2 = std::move(re2);
    auto pc = std::make_unique<Pcre>();
    int err = 0;
    PCRE2_SIZE off = 0;
    pc->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), PCRE2_UTF | PCRE2_UCP, &err,
                             &off, nullptr);
    if (pc->code && pcre2_jit_compile(pc->code, PCRE2_JIT_COMPLETE) == 0) {
      pc->md = pcre2_match_data_create_from_pattern(pc->code, nullptr);
      pc->mc = pcre2_match_context_create(nullptr);
      pcre2_set_match_limit(pc->mc, 10000000);
      p.pcre = std::move(pc);
    }
    pats.push_back(std::move(p));
  }
  for (int t = 2; t < argc; ++t) {
    const std::string text = read_file(argv[t]);
    for (const Pat& p : pats) {
      long c_ours = -1, c_re2 = -1, c_pcre = -1;
      double t_ours = -1, t_re2 = -1, t_pcre = -1;
      if (p.ours) {
        c_ours = static_cast<long>(p.ours->count(text));
        t_ours = time_ns([&] { return static_cast<long>(p.ours->count(text)); });
      }
      if (p.re2) {
        c_re2 = count_re2(*p.re2, text);
        t_re2 = time_ns([&] { return count_re2(*p.re2, text); });
      }
      if (p.pcre) {
        c_pcre = count_pcre(*p.pcre, text);
        if (c_pcre >= 0) t_pcre = time_ns([&] { return count_pcre(*p.pcre, text); });
      }
      std::printf("%s\t%zu\t%.0f\t%.0f\t%.0f\t%ld\t%ld\t%ld\n", p.name.c_str(), text.size(), t_ours, t_re2, t_pcre,
                  c_ours, c_re2, c_pcre);
      std::fflush(stdout);
    }
  }
  return 0;
}
