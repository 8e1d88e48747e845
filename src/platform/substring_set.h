// A fixed set of byte strings searched for in texts all at once: which of them occur in a text, found in
// one pass over it whatever their number (Aho-Corasick, as a table of transitions over the bytes that the
// strings hold). Searching for each string in turn reads the text once per string; the auto-tags' 251
// keywords over a 100 MiB transcript took seconds that way. Nothing in the stack offers this search (ICU's
// and std::regex's alternations backtrack or read the text per alternative), so it is this small piece.
//
// The table costs (total bytes of the strings) x (distinct bytes among them) x 4 bytes, so this is meant
// for a set of short strings such as a keyword table. Built once; then const, any number of threads.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace kivo {

class SubstringSet {
 public:
  explicit SubstringSet(std::span<const std::string_view> strings);

  // Sets found[i] for every string i of the set that occurs in `text` (as bytes); leaves the other flags as
  // they are, so that several texts can be searched into one set of flags. `found` holds one flag per
  // string. An empty string occurs in every text.
  void find_in(std::string_view text, std::vector<bool>& found) const;

 private:
  std::uint16_t class_of_[256] = {};  // 0 for a byte that no string holds
  std::size_t classes_ = 1;
  std::vector<std::uint32_t> next_;     // state * classes_ + class: the next state
  std::vector<std::uint32_t> report_;   // per state: the state whose strings end here, or kNone
  std::vector<std::uint32_t> ends_at_;  // per state + 1: where its strings start in ends_
  std::vector<std::uint32_t> ends_;     // the strings ending at each state, state by state
  std::vector<std::uint32_t> further_;  // per state: the next shorter state with strings ending, or kNone
  std::size_t ending_states_ = 0;       // states where strings end
  std::vector<std::uint32_t> empty_;    // the empty strings
};

}  // namespace kivo
