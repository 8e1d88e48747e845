#include "platform/substring_set.h"

#include <limits>
#include <queue>

namespace kivo {
namespace {
constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
}  // namespace

SubstringSet::SubstringSet(std::span<const std::string_view> strings) {
  for (std::string_view s : strings)
    for (char c : s) {
      std::uint16_t& cls = class_of_[static_cast<unsigned char>(c)];
      if (cls == 0) cls = static_cast<std::uint16_t>(classes_++);
    }

  // The trie of the strings: state 0 is the empty start, kNone a missing edge.
  next_.assign(classes_, kNone);
  std::vector<std::vector<std::uint32_t>> ending(1);
  for (std::uint32_t id = 0; id < strings.size(); ++id) {
    if (strings[id].empty()) {
      empty_.push_back(id);
      continue;
    }
    std::uint32_t state = 0;
    for (char c : strings[id]) {
      std::uint32_t& edge = next_[state * classes_ + class_of_[static_cast<unsigned char>(c)]];
      if (edge == kNone) {
        edge = static_cast<std::uint32_t>(ending.size());
        ending.emplace_back();
        next_.resize(next_.size() + classes_, kNone);
      }
      state = next_[state * classes_ + class_of_[static_cast<unsigned char>(c)]];
    }
    ending[state].push_back(id);
  }
  const std::size_t states = ending.size();

  // Breadth first, each state's missing edges become those of its longest proper suffix in the trie, so
  // that a step never has to fall back; `further_` links a state to the longest suffix state where a string
  // ends.
  std::vector<std::uint32_t> suffix(states, 0);
  further_.assign(states, kNone);
  std::queue<std::uint32_t> order;
  for (std::size_t c = 0; c < classes_; ++c) {
    std::uint32_t& edge = next_[c];
    if (edge == kNone) {
      edge = 0;
    } else {
      order.push(edge);
    }
  }
  while (!order.empty()) {
    const std::uint32_t state = order.front();
    order.pop();
    const std::uint32_t fall = suffix[state];
    further_[state] = !ending[fall].empty() ? fall : further_[fall];
    for (std::size_t c = 0; c < classes_; ++c) {
      std::uint32_t& edge = next_[state * classes_ + c];
      const std::uint32_t fallen = next_[fall * classes_ + c];
      if (edge == kNone) {
        edge = fallen;
      } else {
        suffix[edge] = fallen;
        order.push(edge);
      }
    }
  }

  report_.assign(states, kNone);
  ends_at_.assign(states + 1, 0);
  for (std::uint32_t state = 0; state < states; ++state) {
    ends_at_[state] = static_cast<std::uint32_t>(ends_.size());
    ends_.insert(ends_.end(), ending[state].begin(), ending[state].end());
    if (!ending[state].empty()) {
      report_[state] = state;
      ++ending_states_;
    } else if (further_[state] != kNone) {
      report_[state] = further_[state];
    }
  }
  ends_at_[states] = static_cast<std::uint32_t>(ends_.size());
}

void SubstringSet::find_in(std::string_view text, std::vector<bool>& found) const {
  for (std::uint32_t id : empty_) found[id] = true;
  // A state whose strings were taken once needs no second look; that keeps the work on a text that repeats
  // a keyword to one step per byte.
  std::vector<bool> taken(report_.size(), false);
  std::size_t left = ending_states_;
  if (left == 0) return;
  std::uint32_t state = 0;
  for (char c : text) {
    state = next_[state * classes_ + class_of_[static_cast<unsigned char>(c)]];
    for (std::uint32_t at = report_[state]; at != kNone && !taken[at]; at = further_[at]) {
      taken[at] = true;
      for (std::uint32_t i = ends_at_[at]; i < ends_at_[at + 1]; ++i) found[ends_[i]] = true;
      --left;
    }
    if (left == 0) return;  // every string found
  }
}

}  // namespace kivo
