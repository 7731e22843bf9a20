// The table that embed_page generates, as the lookup code sees it.
#pragma once

#include <cstddef>

#include "embedded_page/embedded_page.hpp"

namespace embedded_page::generated {

extern const Asset ASSETS[];
extern const std::size_t ASSET_COUNT;
extern const std::size_t INDEX_ASSET;

}  // namespace embedded_page::generated
