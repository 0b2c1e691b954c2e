// Times the engine on each pattern of patterns.tsv over the given texts; bench_re.py drives it.
// Output, one line per pattern and text: name <TAB> text bytes <TAB> ns per call <TAB> hash of
// the results (so that the Python side can check it computed the same thing).
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "regex/regex.hpp"

namespace {

using lk::regex::Regex;

struct Fnv {
  std::uint64_t h = 1469598103934665603ull;
  void add(std::string_view s) {
    for (unsigned char c : s) {
      h ^= c;
      h *= 1099511628211ull;
    }
    h ^= 0;
    h *= 1099511628211ull;  // separator
  }
};

// The operation as the text functions use it; returns a size so that nothing is optimised away.
std::size_t run(const Regex& re, const std::string& op, std::string_view text) {
  if (op == "find") return re.find_iter(text).size();
  if (op == "captures") return re.captures_iter(text).size();
  if (op == "first") return re.captures(text).has_value();
  if (op == "count") return re.count(text);
  if (op == "split") return re.split(text).size();
  return re.is_match(text);
}

// What the operation found, hashed (outside the timed loop).
std::uint64_t digest(const Regex& re, const std::string& op, std::string_view text) {
  Fnv f;
  if (op == "find") {
    for (const auto& m : re.find_iter(text)) f.add(m.text(text));
  } else if (op == "captures") {
    for (const auto& c : re.captures_iter(text)) {
      for (const auto& g : c.groups) f.add(g ? g->text(text) : "\x01");
    }
  } else if (op == "first") {
    if (auto c = re.captures(text)) {
      for (const auto& g : c->groups) f.add(g ? g->text(text) : "\x01");
    }
  } else if (op == "count") {
    f.add(std::to_string(re.count(text)));
  } else if (op == "split") {
    for (std::string_view piece : re.split(text)) f.add(piece);
  } else {
    f.add(re.is_match(text) ? "1" : "0");
  }
  return f.h;
}

std::string read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s PATTERNS.tsv TEXT...\n", argv[0]);
    return 2;
  }
  struct Pat {
    std::string name, op;
    Regex re;
  };
  std::vector<Pat> pats;
  std::istringstream lines(read_file(argv[1]));
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::size_t a = line.find('\t'), b = line.find('\t', a + 1);
    pats.push_back(Pat{line.substr(0, a), line.substr(a + 1, b - a - 1), Regex(line.substr(b + 1))});
  }
  for (int t = 2; t < argc; ++t) {
    std::string text = read_file(argv[t]);
    for (const Pat& p : pats) {
      using clock = std::chrono::steady_clock;
      std::uint64_t hash = digest(p.re, p.op, text);
      volatile std::size_t sink = 0;
      // Enough calls for a 50 ms batch; the best of three batches.
      long iters = 1;
      for (;;) {
        auto t0 = clock::now();
        for (long i = 0; i < iters; ++i) sink = sink + run(p.re, p.op, text);
        double s = std::chrono::duration<double>(clock::now() - t0).count();
        if (s >= 0.05) break;
        iters *= s > 0.005 ? 2 : 10;
      }
      double best = 1e300;
      for (int batch = 0; batch < 3; ++batch) {
        auto t0 = clock::now();
        for (long i = 0; i < iters; ++i) sink = sink + run(p.re, p.op, text);
        double ns = std::chrono::duration<double, std::nano>(clock::now() - t0).count() / static_cast<double>(iters);
        if (ns < best) best = ns;
      }
      std::printf("%s\t%zu\t%.0f\t%016llx\n", p.name.c_str(), text.size(), best, static_cast<unsigned long long>(hash));
      std::fflush(stdout);
    }
  }
  return 0;
}
