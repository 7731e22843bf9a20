// UTF-8 for bytes that come from file names, files and payloads: strict checks, decoding, lossy reading.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace support::utf8 {

// Length of the well-formed sequence that starts at `i` (no overlong form, no encoded surrogate, at most
// U+10FFFF); 0 when the bytes there are ill-formed or cut short.
std::size_t sequence_length(std::string_view s, std::size_t i);

// The code point of the well-formed sequence at `i` and its length; length 0 when there is none.
std::pair<char32_t, std::size_t> decode(std::string_view s, std::size_t i);

bool valid(std::string_view bytes);

// Each maximal ill-formed subsequence becomes one U+FFFD, as Unicode's substitution practice says.
std::string lossy(std::string_view bytes);

// Unicode's White_Space property (what Rust's char::is_whitespace and str::trim use).
bool is_space(char32_t cp);

// Unicode white space cut from the end, or from both ends; an ill-formed sequence ends the cut.
std::string_view trim_space_end(std::string_view s);
std::string_view trim_space(std::string_view s);

}  // namespace support::utf8
