// UTF-8 checks for text that comes from file names.
#pragma once

#include <string>
#include <string_view>

namespace skill_monitor::utf8 {

bool valid(std::string_view bytes);

// Each maximal ill-formed subsequence becomes one U+FFFD, as Unicode's substitution practice says.
std::string lossy(std::string_view bytes);

}  // namespace skill_monitor::utf8
