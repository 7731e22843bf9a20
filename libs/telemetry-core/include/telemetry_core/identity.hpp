// A project's secret key and the keyed identifiers derived from it.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace telemetry_core {

class Identity {
 public:
  static constexpr std::size_t KEY_SIZE = 32;
  using Key = std::array<std::uint8_t, KEY_SIZE>;

  explicit Identity(const Key& key) : key_(key) {}
  Identity(const Identity&) = default;
  Identity& operator=(const Identity&) = default;
  ~Identity();

  // 64 lower-case hexadecimal characters; each item is length-prefixed, so ("ab","c") differs from ("a","bc").
  std::string id(std::string_view ns, std::span<const std::string_view> parts) const;
  std::string id(std::string_view ns, std::initializer_list<std::string_view> parts) const {
    return id(ns, std::span<const std::string_view>(parts.begin(), parts.size()));
  }

 private:
  Key key_;
};

}  // namespace telemetry_core
