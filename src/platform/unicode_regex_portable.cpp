// Regular expressions over code points, for systems without ICU: the part of ICU's syntax the server's
// patterns use, matched with ICU's (Perl's) rules: the leftmost match, alternatives in order, greedy
// quantifiers unless followed by `?`. Supported: literal characters; `.`; classes `[...]` with ranges,
// negation and the escapes below inside them; `\p{Nd}`, `\p{White_Space}` and their negations `\P{...}`,
// `\d` `\D` (Nd), `\s` `\S` (White_Space), `\w` `\W` (letters and digits of ASCII, Hangul syllables,
// underscore), escaped punctuation; groups `(...)`, `(?:...)`; alternation `|`; quantifiers `*`, `+`, `?`,
// `{n}`, `{n,}`, `{n,m}`; anchors `^` and `$` (the text's ends). Anything else does not compile.
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/unicode.h"
#include "platform/unicode_properties.h"

namespace kivo::unicode {
namespace {

// One member of a class: a range of code points or a property.
struct ClassItem {
  enum Kind { kRange, kDigit, kSpace, kWord };
  Kind kind = kRange;
  char32_t low = 0, high = 0;
  bool negated = false;  // of a property
};

bool is_word(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         (c >= 0xAC00 && c <= 0xD7A3) || properties::digit_value(c) >= 0;
}

bool item_matches(const ClassItem& item, char32_t c) {
  switch (item.kind) {
    case ClassItem::kRange:
      return c >= item.low && c <= item.high;
    case ClassItem::kDigit:
      return (properties::digit_value(c) >= 0) != item.negated;
    case ClassItem::kSpace:
      return properties::is_white_space(c) != item.negated;
    case ClassItem::kWord:
      return is_word(c) != item.negated;
  }
  return false;
}

struct Node {
  enum Kind { kClass, kAny, kStart, kEnd, kSequence, kAlternatives, kRepeat, kGroup };
  Node() = default;
  explicit Node(Kind k) : kind(k) {}

  Kind kind = kSequence;
  std::vector<ClassItem> items;  // kClass
  bool negated = false;          // kClass
  std::vector<Node> children;    // kSequence, kAlternatives; kRepeat and kGroup have one
  int min = 0, max = -1;         // kRepeat; max -1: unbounded
  bool greedy = true;            // kRepeat
  int group = 0;                 // kGroup: its number, from 1
};

class Parser {
 public:
  explicit Parser(std::u32string pattern) : p_(std::move(pattern)) {}

  Node parse(int& groups) {
    Node n = alternatives();
    if (i_ != p_.size()) fail("unexpected ')'");
    groups = groups_;
    return n;
  }

 private:
  [[noreturn]] void fail(const std::string& what) const {
    throw std::invalid_argument("invalid regular expression (" + what + ")");
  }
  bool at(char32_t c) const { return i_ < p_.size() && p_[i_] == c; }

  Node alternatives() {
    Node alt(Node::kAlternatives);
    alt.children.push_back(sequence());
    while (at('|')) {
      ++i_;
      alt.children.push_back(sequence());
    }
    return alt.children.size() == 1 ? std::move(alt.children[0]) : alt;
  }

  Node sequence() {
    Node seq(Node::kSequence);
    while (i_ < p_.size() && !at('|') && !at(')')) seq.children.push_back(quantified());
    return seq;
  }

  Node quantified() {
    Node atom_node = atom();
    for (;;) {
      int min = 0, max = -1;
      if (at('*')) {
        ++i_;
      } else if (at('+')) {
        ++i_;
        min = 1;
      } else if (at('?')) {
        ++i_;
        max = 1;
      } else if (at('{')) {
        ++i_;
        min = number();
        max = min;
        if (at(',')) {
          ++i_;
          max = at('}') ? -1 : number();
        }
        if (!at('}')) fail("unclosed {");
        ++i_;
        if (max >= 0 && max < min) fail("{n,m} with m < n");
      } else {
        return atom_node;
      }
      if (atom_node.kind == Node::kStart || atom_node.kind == Node::kEnd) fail("quantified anchor");
      Node rep(Node::kRepeat);
      rep.min = min;
      rep.max = max;
      if (at('?')) {
        ++i_;
        rep.greedy = false;
      }
      rep.children.push_back(std::move(atom_node));
      atom_node = std::move(rep);
    }
  }

  int number() {
    if (i_ >= p_.size() || p_[i_] < '0' || p_[i_] > '9') fail("number expected");
    int n = 0;
    while (i_ < p_.size() && p_[i_] >= '0' && p_[i_] <= '9') {
      n = n * 10 + static_cast<int>(p_[i_++] - '0');
      if (n > 10000) fail("count too large");
    }
    return n;
  }

  Node atom() {
    const char32_t c = p_[i_++];
    switch (c) {
      case '(': {
        Node group(Node::kGroup);
        if (at('?')) {
          if (i_ + 1 >= p_.size() || p_[i_ + 1] != ':') fail("unsupported group");
          i_ += 2;
          group.group = 0;
        } else {
          group.group = ++groups_;
        }
        group.children.push_back(alternatives());
        if (!at(')')) fail("unclosed (");
        ++i_;
        return group;
      }
      case '[':
        return char_class();
      case '.':
        return Node(Node::kAny);
      case '^':
        return Node(Node::kStart);
      case '$':
        return Node(Node::kEnd);
      case '*':
      case '+':
      case '?':
      case '{':
        fail("nothing to repeat");
      case '\\': {
        Node n(Node::kClass);
        n.items.push_back(escape());
        return n;
      }
      default: {
        Node n(Node::kClass);
        n.items.push_back(ClassItem{ClassItem::kRange, c, c});
        return n;
      }
    }
  }

  // After a backslash.
  ClassItem escape() {
    if (i_ >= p_.size()) fail("trailing backslash");
    const char32_t c = p_[i_++];
    switch (c) {
      case 'd':
      case 'D':
        return ClassItem{ClassItem::kDigit, 0, 0, c == 'D'};
      case 's':
      case 'S':
        return ClassItem{ClassItem::kSpace, 0, 0, c == 'S'};
      case 'w':
      case 'W':
        return ClassItem{ClassItem::kWord, 0, 0, c == 'W'};
      case 'p':
      case 'P': {
        if (!at('{')) fail("\\p without {");
        const std::size_t close = p_.find('}', i_);
        if (close == std::u32string::npos) fail("unclosed \\p{");
        const std::u32string name = p_.substr(i_ + 1, close - i_ - 1);
        i_ = close + 1;
        if (name == U"Nd") return ClassItem{ClassItem::kDigit, 0, 0, c == 'P'};
        if (name == U"White_Space") return ClassItem{ClassItem::kSpace, 0, 0, c == 'P'};
        fail("unsupported property");
      }
      case 'n':
        return ClassItem{ClassItem::kRange, '\n', '\n'};
      case 't':
        return ClassItem{ClassItem::kRange, '\t', '\t'};
      case 'r':
        return ClassItem{ClassItem::kRange, '\r', '\r'};
      default:
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
          fail("unsupported escape");
        }
        return ClassItem{ClassItem::kRange, c, c};
    }
  }

  Node char_class() {
    Node n(Node::kClass);
    if (at('^')) {
      ++i_;
      n.negated = true;
    }
    bool first = true;
    while (i_ < p_.size() && (first || !at(']'))) {
      first = false;
      ClassItem item;
      if (at('\\')) {
        ++i_;
        item = escape();
      } else if (at('[')) {
        fail("nested class");
      } else {
        item = ClassItem{ClassItem::kRange, p_[i_], p_[i_]};
        ++i_;
      }
      if (item.kind == ClassItem::kRange && at('-') && i_ + 1 < p_.size() && p_[i_ + 1] != ']') {
        ++i_;
        char32_t high;
        if (at('\\')) {
          ++i_;
          const ClassItem end = escape();
          if (end.kind != ClassItem::kRange) fail("range to a property");
          high = end.low;
        } else {
          high = p_[i_++];
        }
        if (high < item.low) fail("range out of order");
        item.high = high;
      }
      n.items.push_back(item);
    }
    if (!at(']')) fail("unclosed [");
    ++i_;
    return n;
  }

  std::u32string p_;
  std::size_t i_ = 0;
  int groups_ = 0;
};

// The text as code points, with each one's byte offset (and the end's) for cutting out the groups.
struct Text {
  std::u32string chars;
  std::vector<std::size_t> offsets;
};

Text decode(std::string_view utf8) {
  Text t;
  t.chars.reserve(utf8.size());
  t.offsets.reserve(utf8.size() + 1);
  for (std::size_t i = 0; i < utf8.size();) {
    t.offsets.push_back(i);
    t.chars.push_back(static_cast<char32_t>(next_code_point(utf8, i)));  // valid UTF-8: never -1
  }
  t.offsets.push_back(utf8.size());
  return t;
}

// What follows a node: told where the node ended, says whether the rest of the pattern matched from there.
// A reference to a callable that outlives the call, as the matcher's are.
class Cont {
 public:
  template <typename F>
  Cont(const F& f)  // NOLINT: made from lambdas at every step
      : object_(&f), call_([](const void* o, std::size_t pos) { return (*static_cast<const F*>(o))(pos); }) {}
  bool operator()(std::size_t pos) const { return call_(object_, pos); }

 private:
  const void* object_;
  bool (*call_)(const void*, std::size_t);
};

// Backtracking matcher: each node matches at `pos` and hands where it ended to the continuation.
class Matcher {
 public:
  Matcher(const std::u32string& text, int groups) : s_(text), captures_(2 * (groups + 1), -1) {}

  bool match(const Node& n, std::size_t pos, const Cont& cont) {
    switch (n.kind) {
      case Node::kClass: {
        if (pos >= s_.size()) return false;
        bool hit = false;
        for (const ClassItem& item : n.items) {
          if (item_matches(item, s_[pos])) {
            hit = true;
            break;
          }
        }
        return hit != n.negated && cont(pos + 1);
      }
      case Node::kAny:
        return pos < s_.size() && s_[pos] != '\n' && cont(pos + 1);
      case Node::kStart:
        return pos == 0 && cont(pos);
      case Node::kEnd:
        return pos == s_.size() && cont(pos);
      case Node::kSequence:
        return sequence(n, 0, pos, cont);
      case Node::kAlternatives:
        for (const Node& child : n.children) {
          if (match(child, pos, cont)) return true;
        }
        return false;
      case Node::kGroup: {
        if (n.group == 0) return match(n.children[0], pos, cont);
        const std::size_t at = 2 * static_cast<std::size_t>(n.group);
        const long saved_start = captures_[at], saved_end = captures_[at + 1];
        const bool ok = match(n.children[0], pos, [&](std::size_t end) {
          const long inner_start = captures_[at], inner_end = captures_[at + 1];
          captures_[at] = static_cast<long>(pos);
          captures_[at + 1] = static_cast<long>(end);
          if (cont(end)) return true;
          captures_[at] = inner_start;
          captures_[at + 1] = inner_end;
          return false;
        });
        if (!ok) {
          captures_[at] = saved_start;
          captures_[at + 1] = saved_end;
        }
        return ok;
      }
      case Node::kRepeat:
        return repeat(n, 0, pos, static_cast<std::size_t>(-1), cont);
    }
    return false;
  }

  std::vector<long>& captures() { return captures_; }

 private:
  bool sequence(const Node& n, std::size_t index, std::size_t pos, const Cont& cont) {
    if (index == n.children.size()) return cont(pos);
    return match(n.children[index], pos,
                 [&](std::size_t next) { return sequence(n, index + 1, next, cont); });
  }

  // `count` repetitions so far, the last of which started at `last` (an empty one ends the loop, as a
  // repetition that matches nothing can go on for ever).
  bool repeat(const Node& n, int count, std::size_t pos, std::size_t last, const Cont& cont) {
    const bool may_stop = count >= n.min;
    const bool may_go = (n.max < 0 || count < n.max) && pos != last;
    auto more = [&] {
      return may_go && match(n.children[0], pos,
                             [&](std::size_t next) { return repeat(n, count + 1, next, pos, cont); });
    };
    if (n.greedy) return more() || (may_stop && cont(pos));
    return (may_stop && cont(pos)) || more();
  }

  const std::u32string& s_;
  std::vector<long> captures_;
};

}  // namespace

struct Regex::Compiled {
  Node root;
  int groups = 0;

  // The leftmost match from `from` on: its captures (code-point positions, -1 for none), or empty.
  std::vector<long> find(const std::u32string& text, std::size_t from) const {
    for (std::size_t start = from; start <= text.size(); ++start) {
      Matcher m(text, groups);
      std::size_t end = 0;
      if (m.match(root, start, [&](std::size_t e) {
            end = e;
            return true;
          })) {
        std::vector<long> c = std::move(m.captures());
        c[0] = static_cast<long>(start);
        c[1] = static_cast<long>(end);
        return c;
      }
    }
    return {};
  }
};

Regex::Regex(std::string_view pattern) {
  if (!is_valid_utf8(pattern)) throw std::invalid_argument("invalid regular expression: not UTF-8");
  auto compiled = std::make_shared<Compiled>();
  try {
    compiled->root = Parser(decode(pattern).chars).parse(compiled->groups);
  } catch (const std::invalid_argument& e) {
    throw std::invalid_argument(std::string(e.what()) + ": " + std::string(pattern));
  }
  compiled_ = std::move(compiled);
}

std::optional<std::vector<std::optional<std::string>>> Regex::search(std::string_view text) const {
  if (!is_valid_utf8(text)) return std::nullopt;
  const Text t = decode(text);
  const std::vector<long> c = compiled_->find(t.chars, 0);
  if (c.empty()) return std::nullopt;
  std::vector<std::optional<std::string>> groups;
  for (std::size_t g = 0; g < c.size(); g += 2) {
    if (c[g] < 0) {
      groups.emplace_back();
    } else {
      const std::size_t from = t.offsets[static_cast<std::size_t>(c[g])];
      const std::size_t to = t.offsets[static_cast<std::size_t>(c[g + 1])];
      groups.emplace_back(std::string(text.substr(from, to - from)));
    }
  }
  return groups;
}

std::vector<std::string> Regex::find_all(std::string_view text) const {
  std::vector<std::string> out;
  if (!is_valid_utf8(text)) return out;
  const Text t = decode(text);
  std::size_t from = 0;
  while (from <= t.chars.size()) {
    const std::vector<long> c = compiled_->find(t.chars, from);
    if (c.empty()) break;
    const auto start = static_cast<std::size_t>(c[0]), end = static_cast<std::size_t>(c[1]);
    out.emplace_back(text.substr(t.offsets[start], t.offsets[end] - t.offsets[start]));
    // An empty match moves on by one, as ICU does, so the search cannot stand still.
    from = end > start ? end : end + 1;
  }
  return out;
}

}  // namespace kivo::unicode
