// The backend's side of the bridge's crossing forms: which answer a page holds, and the change from it.
#include "shell/answer_memory.hpp"

#include <cstring>
#include <optional>
#include <vector>

#include "bridge_script.inc"
#include "shell/dispatch.hpp"

namespace tollerwick_drovane {

// Enough of an envelope's layout to tell which members changed without reading the text into values. The
// envelope is the backend's own compact JSON, so there is no white space to skip.
struct Span {
  std::size_t begin = 0;
  std::size_t end = 0;
};

struct Member {
  Span key;  // with its quotes, as written
  Span value;
  bool array = false;
  std::vector<Span> elements;
};

struct AnswerLayout {
  std::optional<std::vector<Member>> members;  // none unless the envelope carries an object value
};

namespace {

// An instance name is the bridge's 128 random bits in hexadecimal.
constexpr std::size_t LONGEST_INSTANCE = 32;

std::string_view text_of(std::string_view t, Span s) { return t.substr(s.begin, s.end - s.begin); }

std::size_t string_end(std::string_view t, std::size_t at) {  // `at` is the opening quote
  for (std::size_t i = at + 1;;) {
    const void* found = std::memchr(t.data() + i, '"', t.size() - i);
    if (!found) return std::string_view::npos;
    const std::size_t q = static_cast<const char*>(found) - t.data();
    std::size_t slashes = 0;
    while (q - slashes > at + 1 && t[q - slashes - 1] == '\\') ++slashes;
    if (slashes % 2 == 0) return q + 1;
    i = q + 1;
  }
}

std::size_t value_end(std::string_view t, std::size_t at) {
  if (at >= t.size()) return std::string_view::npos;
  if (t[at] == '"') return string_end(t, at);
  if (t[at] != '{' && t[at] != '[') {
    std::size_t i = at;
    while (i < t.size() && t[i] != ',' && t[i] != '}' && t[i] != ']') ++i;
    return i;
  }
  std::size_t depth = 0;
  for (std::size_t i = at; i < t.size();) {
    const char c = t[i];
    if (c == '"') {
      i = string_end(t, i);
      if (i == std::string_view::npos) return i;
      continue;
    }
    if (c == '{' || c == '[') ++depth;
    if ((c == '}' || c == ']') && --depth == 0) return i + 1;
    ++i;
  }
  return std::string_view::npos;
}

// The last answer's text and layout, which a new answer mostly repeats: an element is first looked for among
// the next few elements of the same member of the last answer (one comparison of its text, no scan). A
// complete JSON value followed by ',' or ']' ends exactly there, so a match is the element's extent.
struct Hint {
  std::string_view text;
  const std::vector<Member>* members = nullptr;
};

constexpr std::size_t HINT_AHEAD = 4;

std::size_t element_end(std::string_view t, std::size_t at, std::string_view was, const Member* like,
                        std::size_t& next) {
  if (like) {
    for (std::size_t k = next; k < like->elements.size() && k < next + HINT_AHEAD; ++k) {
      const std::string_view old = text_of(was, like->elements[k]);
      if (t.size() - at > old.size() && t.compare(at, old.size(), old) == 0 &&
          (t[at + old.size()] == ',' || t[at + old.size()] == ']')) {
        next = k + 1;
        return at + old.size();
      }
    }
  }
  return value_end(t, at);
}

std::optional<std::vector<Member>> layout(std::string_view t, Hint hint = {}) {
  if (!t.starts_with(ENVELOPE_OK) || t.size() < ENVELOPE_OK.size() + 3 || t[ENVELOPE_OK.size()] != '{') {
    return std::nullopt;
  }
  std::vector<Member> out;
  std::size_t i = ENVELOPE_OK.size() + 1;
  if (t[i] == '}') return out;
  for (;;) {
    Member m;
    if (t[i] != '"') return std::nullopt;
    m.key = {i, string_end(t, i)};
    if (m.key.end == std::string_view::npos || m.key.end >= t.size() || t[m.key.end] != ':') return std::nullopt;
    m.value.begin = m.key.end + 1;
    if (m.value.begin < t.size() && t[m.value.begin] == '[') {
      m.array = true;
      const Member* like = nullptr;
      if (hint.members && out.size() < hint.members->size()) {
        const Member& same = (*hint.members)[out.size()];
        if (same.array && text_of(hint.text, same.key) == text_of(t, m.key)) like = &same;
      }
      std::size_t next = 0;
      std::size_t e = m.value.begin + 1;
      if (e < t.size() && t[e] != ']') {
        for (;;) {
          const std::size_t end = element_end(t, e, hint.text, like, next);
          if (end == std::string_view::npos || end >= t.size()) return std::nullopt;
          m.elements.push_back({e, end});
          if (t[end] == ']') break;
          if (t[end] != ',') return std::nullopt;
          e = end + 1;
        }
        e = m.elements.back().end;
      }
      m.value.end = e + 1;
    } else {
      m.value.end = value_end(t, m.value.begin);
    }
    if (m.value.end == std::string_view::npos || m.value.end >= t.size()) return std::nullopt;
    out.push_back(std::move(m));
    const char next = t[out.back().value.end];
    if (next == '}') break;
    if (next != ',') return std::nullopt;
    i = out.back().value.end + 1;
  }
  return out;
}

// The change from `was` to `now` in the "+" form, member by member in `now`'s order. None when the keys
// differ or the change is not much smaller than the answer.
std::optional<std::string> delta(std::string_view was, const std::vector<Member>& before, std::string_view now,
                                 const std::vector<Member>& after) {
  if (before.size() != after.size()) return std::nullopt;
  std::string out = "[";
  for (std::size_t m = 0; m < after.size(); ++m) {
    const Member& a = before[m];
    const Member& b = after[m];
    if (text_of(was, a.key) != text_of(now, b.key)) return std::nullopt;
    if (m != 0) out += ',';
    out += '[';
    out += text_of(now, b.key);
    if (text_of(was, a.value) == text_of(now, b.value)) {
      out += ",0]";
      continue;
    }
    // Elements dropped anywhere (the store's cap picks its victims by its own order), new ones appended at the
    // newest end: the kept elements, matched in order, are the new array's start, and the rest is appended.
    if (a.array && b.array && !a.elements.empty()) {
      std::string runs;
      std::size_t j = 0;
      std::size_t run_start = 0, run_length = 0;
      const auto close_run = [&] {
        if (run_length == 0) return;
        if (!runs.empty()) runs += ',';
        runs += "[" + std::to_string(run_start) + "," + std::to_string(run_length) + "]";
        run_length = 0;
      };
      for (std::size_t i = 0; i < a.elements.size(); ++i) {
        if (j < b.elements.size() && text_of(was, a.elements[i]) == text_of(now, b.elements[j])) {
          if (run_length == 0) run_start = i;
          ++run_length;
          ++j;
        } else {
          close_run();
        }
      }
      close_run();
      out += ",1,[" + runs + "],[";
      if (j < b.elements.size()) out += now.substr(b.elements[j].begin, b.elements.back().end - b.elements[j].begin);
      out += "]]";
    } else {
      out += ",2,";
      out += text_of(now, b.value);
      out += ']';
    }
  }
  out += ']';
  if (out.size() > now.size() / 4) return std::nullopt;
  return out;
}

}  // namespace

std::string_view bridge_script() { return {BRIDGE_SCRIPT, sizeof BRIDGE_SCRIPT - 1}; }

BridgeRequest read_bridge_request(std::string message) {
  BridgeRequest out;
  const auto end = message.find('\n');
  if (end != std::string::npos && end > 0 && end <= LONGEST_INSTANCE &&
      message.find_first_not_of("0123456789abcdef") == end) {
    out.instance = message.substr(0, end);
    message.erase(0, end + 1);
  }
  out.body = std::move(message);
  return out;
}

AnswerMemory::AnswerMemory(std::size_t remembered_from) : remembered_from_(remembered_from) {}
AnswerMemory::~AnswerMemory() = default;

void AnswerMemory::page_committed() {
  instance_.clear();
  remembered_.clear();
}

std::shared_ptr<const std::string> AnswerMemory::crossing(const std::string& instance, const std::string& command,
                                                          bool reusable, std::string envelope) {
  if (instance.empty() || command.empty()) return std::make_shared<const std::string>(std::move(envelope));
  if (instance != instance_) {
    remembered_.clear();
    instance_ = instance;
  }
  auto it = remembered_.find(command);
  if (!reusable || envelope.size() < remembered_from_) {
    if (it == remembered_.end()) return std::make_shared<const std::string>(std::move(envelope));
    remembered_.erase(it);
    return std::make_shared<const std::string>("!" + envelope);
  }
  if (it != remembered_.end() && it->second.envelope() == envelope) {
    return std::make_shared<const std::string>("@" + it->second.id);
  }
  Remembered next;
  next.id = std::to_string(++last_id_);
  if (it != remembered_.end()) {
    Remembered& last = it->second;
    if (!last.layout) last.layout = std::make_shared<const AnswerLayout>(AnswerLayout{layout(last.envelope())});
    auto now = last.layout->members ? std::make_shared<const AnswerLayout>(AnswerLayout{
                                          layout(envelope, {last.envelope(), &*last.layout->members})})
                                    : nullptr;
    auto change = now && now->members ? delta(last.envelope(), *last.layout->members, envelope, *now->members)
                                      : std::nullopt;
    if (change) {
      auto out = std::make_shared<const std::string>("+" + last.id + ":" + next.id + ":" + *change);
      next.crossed = std::make_shared<const std::string>(std::move(envelope));
      next.layout = std::move(now);
      remembered_.insert_or_assign(command, std::move(next));
      return out;
    }
  }
  auto crossed = std::make_shared<std::string>();
  crossed->reserve(next.id.size() + 2 + envelope.size());
  *crossed += '#';
  *crossed += next.id;
  *crossed += ':';
  next.envelope_at = crossed->size();
  *crossed += envelope;
  next.crossed = std::move(crossed);
  auto out = next.crossed;
  remembered_.insert_or_assign(command, std::move(next));
  return out;
}

}  // namespace tollerwick_drovane
