// The matchers: a bounded backtracker and a Pike VM, both linear in the text per search.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "regex/program.hpp"

namespace lk::regex::detail {

inline constexpr std::size_t kUnset = static_cast<std::size_t>(-1);

enum class Mode : std::uint8_t {
  Leftmost,  // the leftmost-first match; slots filled
  Earliest,  // any match (stop at the first one reached)
};

// Which matcher runs; all give the same answers (tests compare them). Reference is the Pike
// VM without any prefilter or branch filter.
// Literal: the required-literal check and the pure-literal answer, then the Pike VM.
// Sequence: the sequence matcher where the program has that shape, then the Pike VM.
enum class Engine : std::uint8_t { Auto, Backtrack, Pike, Reference, Dfa, Literal, Sequence };

// The strategies search() tries for prog with this engine and mode (a forced engine keeps only
// its own). compile_program keeps those of Engine::Auto in the program.
SearchPlan search_plan(const Program& prog, Engine engine, Mode mode);

// Searches text[start..end) (assertions see all of text). slots must hold nslots entries
// (0 allowed for Earliest); on success slot 0/1 hold the match span and the rest the groups.
bool search(const Program& prog, std::string_view text, std::size_t start, std::size_t end, bool anchored, Mode mode,
            std::size_t* slots, std::uint32_t nslots, Engine engine = Engine::Auto);

// The next offset in [at, end] where a match could begin (the program's prefilters), or
// kNoStart. Characters examined count as steps.
inline constexpr std::size_t kNoStart = static_cast<std::size_t>(-1);
std::size_t next_start_candidate(const Program& prog, const unsigned char* p, std::size_t len, std::size_t at,
                                 std::size_t end, std::uint64_t& steps, bool fingerprints);

// The all-matches loop (every search from where the last match ended; an empty match where
// the last one ended is skipped) for programs with a Program::sequence, searched line by line:
// f(ctx, slots) for each match, slots holding nslots entries; f returns false to end it.
void sequence_for_each(const Program& prog, std::string_view text, std::size_t* slots, std::uint32_t nslots,
                       bool (*f)(void*, const std::size_t*), void* ctx);

// Marks every pattern of a set program that matches anywhere in text.
void search_set(const Program& prog, std::string_view text, std::vector<bool>& matched, Engine engine = Engine::Auto);

// Counts units of matcher work towards the thread's next interrupt check (which may throw
// lk::Interrupted): call only where nothing is half-changed.
void poll_interrupt(std::uint64_t units);

// Steps (state visits) taken by the matchers on this thread since it started.
std::uint64_t& thread_steps();

}  // namespace lk::regex::detail
