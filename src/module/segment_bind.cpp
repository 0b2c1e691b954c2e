// Sentence splitting, chunking, reasoning steps and flagged-span merging.
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "bind/def.hpp"
#include "common/interrupt.hpp"
#include "core/segment.hpp"

namespace lk::py {

namespace {

// rust_split_sentences passes only the `items` of the split result to Python, while the reasoning
// steps are converted whole.
const Binding segment_bindings[] = {
    function("rust_extract_reasoning_steps", {"text"}, "",
             [](const Utf8& text) { return to_py(segment::extract_reasoning_steps(text)); }),
    function("rust_split_sentences", {"text"}, "",
             [](const Utf8& text) { return to_py(segment::split_sentences(text).items); }),
    function("rust_build_chunks", {"sentences", "budget", "overlap_ratio"}, "",
             [](const std::vector<Utf8>& sentences, std::uint64_t budget, double overlap_ratio) {
               const std::vector<std::string_view> views(sentences.begin(), sentences.end());
               // plan_chunks returns runs, and append_chunk writes the sentences of one run into
               // the buffer. The text of each chunk is assembled from `views` only here.
               const auto plan = segment::plan_chunks(views, budget, overlap_ratio);
               // Each chunk goes straight into its str through one reused buffer.
               Ref list = check(PyList_New(static_cast<Py_ssize_t>(plan.runs.size())));
               // Cleared rather than recreated on each run, so its capacity is reused across
               // chunks.
               std::string chunk;
               InterruptPoll poll(1u << 20);
               for (std::size_t k = 0; k < plan.runs.size(); ++k) {
                 chunk.clear();
                 segment::append_chunk(chunk, views, plan.runs[k]);
                 // Each chunk adds its byte size plus one, so even an empty chunk advances the
                 // poll.
                 poll.add(chunk.size() + 1);
                 // The str is made from the buffer before the next iteration clears it, and
                 // PyList_SetItem takes over its reference.
                 PyList_SetItem(list.get(), static_cast<Py_ssize_t>(k), to_py(chunk).release());
               }
               return list;
             }),
    function("rust_merge_flagged_spans", {"offsets", "scores", "response", "threshold"}, "",
             [](const std::vector<std::pair<std::int64_t, std::int64_t>>& offsets, const std::vector<double>& scores,
                const Utf8& response, double threshold) {
               // Returned as (spans, n_flagged, max_score), with each span a (start, end,
               // max_score) tuple.
               const auto r = segment::merge_flagged_spans(offsets, scores, response, threshold);
               std::vector<std::tuple<std::int64_t, std::int64_t, double>> spans;
               spans.reserve(r.spans.size());
               for (const auto& s : r.spans) spans.emplace_back(s.start, s.end, s.max_score);
               return std::make_tuple(std::move(spans), r.n_flagged, r.max_score);
             }),
};

}  // namespace

}  // namespace lk::py
