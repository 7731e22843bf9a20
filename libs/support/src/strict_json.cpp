/*
 * Two strict JSON readers and a type-exact comparison. parse runs nlohmann's SAX parser over the
 * whole text with Builder, which assembles the value on a stack of open containers and refuses a
 * repeated key in any object or nesting past MAX_DEPTH. parse_declared uses DeclaredReader, which
 * walks the text by the grammar itself, steps over undeclared members without recursion and hands
 * each declared scalar and each escaped key to run, so nlohmann's conversion rules still apply to
 * what is kept. Both first pass the text through refused_outright and report an exception as a
 * Syntax error.
 */
#include "support/strict_json.hpp"

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/ascii.hpp"
#include "support/utf8.hpp"

namespace support::json {
namespace {

using nlohmann::json;

// A SAX handler that builds the document itself so it sees each key as it arrives. A false return
// from any callback stops nlohmann's parse; fail keeps the first reason in error_, and take
// reports it.
class Builder final : public nlohmann::json_sax<json> {
 public:
  std::expected<json, ReadError> take() {
    if (error_) return std::unexpected(*error_);
    return std::move(root_);
  }

  bool null() override { return value(json(nullptr)); }
  bool boolean(bool v) override { return value(json(v)); }
  bool number_integer(number_integer_t v) override { return value(json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return value(json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return value(json(v)); }
  bool string(string_t& v) override { return value(json(std::move(v))); }
  bool binary(binary_t&) override { return fail(ReadErrorKind::Syntax, "binary value"); }

  bool start_object(std::size_t) override { return open(json::object()); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(json::array()); }
  bool end_array() override { return close(); }

  bool key(string_t& k) override {
    Frame& f = frames_.back();
    // Keys are checked per object: the same key in two sibling objects is allowed, the same key
    // twice in one object is refused.
    if (!f.seen.insert(k).second) return fail(ReadErrorKind::RepeatedKey, "repeated key \"" + k + "\"");
    f.pending_key = std::move(k);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    return fail(ReadErrorKind::Syntax, ex.what());
  }

 private:
  // One open container: the value under construction, the key its next member goes under, and the
  // keys seen in it so far.
  struct Frame {
    json value;
    std::string pending_key;
    std::set<std::string, std::less<>> seen;
  };

  bool fail(ReadErrorKind kind, std::string detail) {
    if (!error_) error_ = ReadError{kind, std::move(detail)};
    return false;
  }

  // A finished value becomes the root when no container is open; otherwise it is appended to the
  // open array or stored under the open object's pending key.
  void attach(json v) {
    if (frames_.empty()) {
      root_ = std::move(v);
      return;
    }
    Frame& f = frames_.back();
    if (f.value.is_array()) {
      f.value.push_back(std::move(v));
    } else {
      f.value[f.pending_key] = std::move(v);
    }
  }

  bool value(json v) {
    attach(std::move(v));
    return true;
  }

  bool open(json container) {
    // Counts the containers already open: with 512 open the next is refused, so at most 512 levels
    // nest.
    if (frames_.size() >= MAX_DEPTH) return fail(ReadErrorKind::TooDeep, "nesting deeper than 512");
    Frame frame;
    frame.value = std::move(container);
    frames_.push_back(std::move(frame));
    return true;
  }

  // Pops the finished container and attaches it to its parent, or makes it the root when it was
  // the outermost.
  bool close() {
    json done = std::move(frames_.back().value);
    frames_.pop_back();
    attach(std::move(done));
    return true;
  }

  std::vector<Frame> frames_;
  json root_;
  std::optional<ReadError> error_;
};

// Gives a leading byte-order mark its own error kind instead of a plain syntax error.
std::optional<ReadError> refused_outright(std::string_view text) {
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
      static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF) {
    return ReadError{ReadErrorKind::ByteOrderMark, "byte-order mark"};
  }
  // nlohmann takes a NUL byte for the end of the input and would pass over whatever follows it; no JSON
  // text holds a raw NUL (inside strings it must be escaped).
  if (text.find('\0') != std::string_view::npos) return ReadError{ReadErrorKind::Syntax, "NUL byte"};
  return std::nullopt;
}

std::expected<json, ReadError> run(std::string_view text) {
  if (auto refused = refused_outright(text)) return std::unexpected(*refused);
  Builder builder;
  try {
    // The final true makes nlohmann require that the whole text is one value with nothing after
    // it.
    const bool ok = json::sax_parse(text.begin(), text.end(), &builder, json::input_format_t::json, true);
    auto result = builder.take();
    // A stop for which Builder recorded no reason still counts as a failure.
    if (!ok && result) return std::unexpected(ReadError{ReadErrorKind::Syntax, "parse failed"});
    return result;
  } catch (const std::exception& ex) {
    return std::unexpected(ReadError{ReadErrorKind::Syntax, ex.what()});
  }
}

// Reads a document of which only the declared keys matter. nlohmann's lexer judges every value it passes (a
// lone surrogate escape, a number beyond double range), so undeclared values are stepped over here by the
// grammar alone, and only declared values are handed to the strict reader. Skipping is iterative: depth
// inside skipped values costs nothing.
class DeclaredReader {
 public:
  explicit DeclaredReader(std::string_view text) : text_(text) {}

  // The top-level value is built under `declared`; only JSON white space may follow it.
  std::expected<json, ReadError> read(const Declared& declared) {
    json out;
    skip_space();
    if (!build(declared, 0, out)) return std::unexpected(*error_);
    skip_space();
    if (at_ < text_.size()) return std::unexpected(ReadError{ReadErrorKind::Syntax, "text after the document"});
    return out;
  }

 private:
  bool fail(ReadErrorKind kind, std::string detail) {
    if (!error_) error_ = ReadError{kind, std::move(detail)};
    return false;
  }
  bool syntax(const char* what) { return fail(ReadErrorKind::Syntax, what); }

  // Returns -1 past the end, which no character test matches, so scanning stops at the end of the
  // text without a bounds check in each caller.
  int peek() const { return at_ < text_.size() ? static_cast<unsigned char>(text_[at_]) : -1; }

  void skip_space() {
    while (at_ < text_.size() &&
           (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r')) {
      ++at_;
    }
  }

  bool expect(char c) {
    skip_space();
    if (peek() != static_cast<unsigned char>(c)) return syntax("unexpected character");
    ++at_;
    return true;
  }


  // A string by the grammar, from its opening quote past its closing one; escapes are checked for form only.
  bool scan_string() {
    if (peek() != '"') return syntax("expected a string");
    ++at_;
    for (;;) {
      const int c = peek();
      if (c < 0) return syntax("unterminated string");
      if (c == '"') {
        ++at_;
        return true;
      }
      if (c < 0x20) return syntax("control character in a string");
      // Non-ASCII bytes must form a whole well-formed UTF-8 sequence and are stepped over as one
      // unit.
      if (c >= 0x80) {
        const std::size_t n = utf8::sequence_length(text_, at_);
        if (n == 0) return syntax("invalid UTF-8");
        at_ += n;
        continue;
      }
      ++at_;
      if (c != '\\') continue;
      const int e = peek();
      if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't') {
        ++at_;
      } else if (e == 'u') {
        ++at_;
        for (int i = 0; i < 4; ++i, ++at_) {
          if (!ascii::hex_digit(static_cast<char>(peek()))) return syntax("bad unicode escape");
        }
      } else {
        return syntax("bad escape");
      }
    }
  }

  bool digits() {
    if (peek() < '0' || peek() > '9') return syntax("expected a digit");
    while (peek() >= '0' && peek() <= '9') ++at_;
    return true;
  }

  // Grammar only: an optional minus, a lone 0 or a run of digits, then an optional fraction and
  // exponent that each need a digit. In "01" only the 0 is taken, and the 1 is refused by whatever
  // reads next.
  bool scan_number() {
    if (peek() == '-') ++at_;
    if (peek() == '0') {
      ++at_;
    } else if (!digits()) {
      return false;
    }
    if (peek() == '.') {
      ++at_;
      if (!digits()) return false;
    }
    if (peek() == 'e' || peek() == 'E') {
      ++at_;
      if (peek() == '+' || peek() == '-') ++at_;
      if (!digits()) return false;
    }
    return true;
  }

  bool scan_scalar() {
    const int c = peek();
    if (c == '"') return scan_string();
    if (c == '-' || (c >= '0' && c <= '9')) return scan_number();
    // Literals match as a prefix; in "trueX" the X is left for the caller to refuse.
    for (std::string_view word : {"true", "false", "null"}) {
      if (text_.substr(at_, word.size()) == word) {
        at_ += word.size();
        return true;
      }
    }
    return syntax("unexpected character");
  }

  // A member's key and its colon; the key's raw text, quotes included.
  bool scan_key(std::string_view& raw) {
    skip_space();
    const std::size_t from = at_;
    if (!scan_string()) return false;
    raw = text_.substr(from, at_ - from);
    return expect(':');
  }

  // Steps over one value of any depth with an explicit stack instead of recursion. For
  // {"a":[1,{}]} the brace pushes } and reads key a, the bracket pushes ], 1 is a finished value,
  // the comma asks for the next element, {} closes at once, and the trailing ] and } pop the stack
  // until it is empty.
  bool skip_value() {
    std::vector<char> open;  // the closing bracket each enclosing container waits for
    for (;;) {
      skip_space();
      const int c = peek();
      bool done_value = true;
      if (c == '{' || c == '[') {
        ++at_;
        skip_space();
        const char close = c == '{' ? '}' : ']';
        // An empty container is a finished value and pushes nothing.
        if (peek() == close) {
          ++at_;
        } else {
          open.push_back(close);
          done_value = false;
          std::string_view key;
          // An object's first member needs its key and colon before the next value is read.
          if (close == '}' && !scan_key(key)) return false;
        }
      } else if (!scan_scalar()) {
        return false;
      }
      if (!done_value) continue;
      // After a value: close containers until one wants another element.
      for (;;) {
        if (open.empty()) return true;
        skip_space();
        const int k = peek();
        if (k == ',') {
          ++at_;
          std::string_view key;
          if (open.back() == '}' && !scan_key(key)) return false;
          break;
        }
        if (k != static_cast<unsigned char>(open.back())) return syntax("unexpected character");
        ++at_;
        open.pop_back();
      }
    }
  }

  // A declared value: containers built here under their declaration, scalars read by the strict reader.
  bool build(const Declared& declared, std::size_t depth, json& out) {
    skip_space();
    const int c = peek();
    if (c == '{' || c == '[') {
      // depth counts enclosing containers from 0, so as in Builder at most 512 levels nest.
      if (depth >= MAX_DEPTH) return fail(ReadErrorKind::TooDeep, "nesting deeper than 512");
      ++at_;
      const bool object = c == '{';
      out = object ? json::object() : json::array();
      skip_space();
      if (peek() == (object ? '}' : ']')) {
        ++at_;
        return true;
      }
      // Holds the declared names met in this object, so a declared key is refused the second time
      // it appears.
      std::set<std::string, std::less<>> seen;
      for (;;) {
        if (object) {
          if (!member(declared, depth, seen, out)) return false;
        } else {
          json element;
          // Arrays pass their own declaration to each element.
          if (!build(declared, depth + 1, element)) return false;
          out.push_back(std::move(element));
        }
        skip_space();
        if (peek() == ',') {
          ++at_;
          continue;
        }
        return expect(object ? '}' : ']');
      }
    }
    // A scalar is first delimited by the grammar, then exactly its text is parsed by run, which
    // converts numbers and decodes escapes under nlohmann's rules.
    const std::size_t from = at_;
    if (!scan_scalar()) return false;
    auto value = run(text_.substr(from, at_ - from));
    if (!value) return fail(value.error().kind, value.error().detail);
    out = std::move(*value);
    return true;
  }

  bool member(const Declared& declared, std::size_t depth, std::set<std::string, std::less<>>& seen, json& out) {
    std::string_view raw;
    if (!scan_key(raw)) return false;
    // Without an escape the scanned key is its own text; only an escaped one needs decoding, and one that the
    // strict reader cannot decode (a lone surrogate) is no declared name.
    auto it = declared.keys.end();
    if (raw.find('\\') == std::string_view::npos) {
      it = declared.keys.find(raw.substr(1, raw.size() - 2));
    } else if (auto key = run(raw)) {
      it = declared.keys.find(key->get_ref<const std::string&>());
    }
    // An undeclared member's value is checked against the grammar only and then stepped over.
    if (it == declared.keys.end()) return skip_value();
    if (!seen.insert(it->first).second) return fail(ReadErrorKind::RepeatedKey, "repeated key \"" + it->first + "\"");
    json value;
    if (!build(it->second, depth + 1, value)) return false;
    // Stored under the declared spelling, which equals the decoded key.
    out[it->first] = std::move(value);
    return true;
  }

  std::string_view text_;
  std::size_t at_ = 0;
  std::optional<ReadError> error_;
};

template <class J>
bool equal_impl(const J& a, const J& b) {
  // Signed and unsigned integers compare by value; an integer never equals a float.
  if (a.is_number_integer() && b.is_number_integer()) return a == b;
  // Any other pair of differing types, such as an integer and a float, is unequal.
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case nlohmann::json::value_t::object: {
      // Equal sizes plus every key of `a` found in `b` with an equal value means the key sets
      // match as well.
      if (a.size() != b.size()) return false;
      for (auto it = a.begin(); it != a.end(); ++it) {
        auto other = b.find(it.key());
        if (other == b.end() || !equal_impl(*it, *other)) return false;
      }
      return true;
    }
    case nlohmann::json::value_t::array: {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (!equal_impl(a[i], b[i])) return false;
      }
      return true;
    }
    default:
      // Scalars of the same type compare with nlohmann's own equality.
      return a == b;
  }
}

}  // namespace

std::expected<json, ReadError> parse(std::string_view text) { return run(text); }

std::expected<json, ReadError> parse_declared(std::string_view text, const Declared& declared) {
  // Gives the same ByteOrderMark and NUL refusals as parse before the hand scanner sees the bytes.
  if (auto refused = refused_outright(text)) return std::unexpected(*refused);
  try {
    return DeclaredReader(text).read(declared);
  } catch (const std::exception& ex) {
    return std::unexpected(ReadError{ReadErrorKind::Syntax, ex.what()});
  }
}

bool strict_equal(const nlohmann::json& a, const nlohmann::json& b) { return equal_impl(a, b); }
bool strict_equal(const nlohmann::ordered_json& a, const nlohmann::ordered_json& b) { return equal_impl(a, b); }

}  // namespace support::json
