#include "support/strict_json.hpp"

#include <set>
#include <vector>

namespace support::json {
namespace {

using nlohmann::json;

class Builder final : public nlohmann::json_sax<json> {
 public:
  explicit Builder(const Declared* declared) : declared_root_(declared) {}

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
    if (skip_depth_ > 0) return true;
    Frame& f = frames_.back();
    const bool tracked = f.declared == nullptr || f.declared->keys.contains(k);
    if (!tracked) {
      f.pending_skip = true;
      return true;
    }
    if (!f.seen.insert(k).second) return fail(ReadErrorKind::RepeatedKey, "repeated key \"" + k + "\"");
    f.pending_key = std::move(k);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    return fail(ReadErrorKind::Syntax, ex.what());
  }

 private:
  struct Frame {
    json value;
    const Declared* declared = nullptr;  // null: every key is kept and checked
    bool skipping_children = false;
    bool pending_skip = false;
    std::string pending_key;
    std::set<std::string, std::less<>> seen;
  };

  bool fail(ReadErrorKind kind, std::string detail) {
    if (!error_) error_ = ReadError{kind, std::move(detail)};
    return false;
  }

  // Whether the value about to start belongs to a skipped key, consuming that mark.
  bool entering_skip() {
    if (skip_depth_ > 0 || frames_.empty()) return skip_depth_ > 0;
    Frame& f = frames_.back();
    if (f.pending_skip) {
      f.pending_skip = false;
      return true;
    }
    return false;
  }

  const Declared* child_declared() const {
    if (frames_.empty()) return declared_root_;
    const Frame& f = frames_.back();
    if (f.declared == nullptr) return nullptr;
    if (f.value.is_array()) return f.declared;  // arrays pass their parent's declaration to each element
    auto it = f.declared->keys.find(f.pending_key);
    return it == f.declared->keys.end() ? nullptr : &it->second;
  }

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
    if (entering_skip()) return true;
    attach(std::move(v));
    return true;
  }

  bool open(json container) {
    if (skip_depth_ > 0) {
      ++skip_depth_;
      return true;
    }
    if (entering_skip()) {
      skip_depth_ = 1;
      return true;
    }
    if (frames_.size() >= MAX_DEPTH) return fail(ReadErrorKind::TooDeep, "nesting deeper than 512");
    const Declared* d = child_declared();
    // An object whose own declaration is empty keeps nothing of its content but still counts as present.
    Frame frame;
    frame.value = std::move(container);
    frame.declared = d;
    frames_.push_back(std::move(frame));
    return true;
  }

  bool close() {
    if (skip_depth_ > 0) {
      --skip_depth_;
      return true;
    }
    json done = std::move(frames_.back().value);
    frames_.pop_back();
    attach(std::move(done));
    return true;
  }

  const Declared* declared_root_;
  std::vector<Frame> frames_;
  std::size_t skip_depth_ = 0;
  json root_;
  std::optional<ReadError> error_;
};

std::expected<json, ReadError> run(std::string_view text, const Declared* declared) {
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
      static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF) {
    return std::unexpected(ReadError{ReadErrorKind::ByteOrderMark, "byte-order mark"});
  }
  // nlohmann takes a NUL byte for the end of the input and would pass over whatever follows it; no JSON
  // text holds a raw NUL (inside strings it must be escaped).
  if (text.find('\0') != std::string_view::npos) {
    return std::unexpected(ReadError{ReadErrorKind::Syntax, "NUL byte"});
  }
  Builder builder(declared);
  try {
    const bool ok = json::sax_parse(text.begin(), text.end(), &builder, json::input_format_t::json, true);
    auto result = builder.take();
    if (!ok && result) return std::unexpected(ReadError{ReadErrorKind::Syntax, "parse failed"});
    return result;
  } catch (const std::exception& ex) {
    return std::unexpected(ReadError{ReadErrorKind::Syntax, ex.what()});
  }
}

template <class J>
bool equal_impl(const J& a, const J& b) {
  // Signed and unsigned integers compare by value; an integer never equals a float.
  if (a.is_number_integer() && b.is_number_integer()) return a == b;
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case nlohmann::json::value_t::object: {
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
      return a == b;
  }
}

}  // namespace

std::expected<json, ReadError> parse(std::string_view text) { return run(text, nullptr); }

std::expected<json, ReadError> parse_declared(std::string_view text, const Declared& declared) {
  return run(text, &declared);
}

bool strict_equal(const nlohmann::json& a, const nlohmann::json& b) { return equal_impl(a, b); }
bool strict_equal(const nlohmann::ordered_json& a, const nlohmann::ordered_json& b) { return equal_impl(a, b); }

}  // namespace support::json
