// Lookup and inflation of the compiled-in page files; the table itself is generated at build time.
#include "embedded_page/embedded_page.hpp"

#include <zlib.h>

#include <limits>

#include "generated.hpp"

namespace embedded_page {

// The span covers the generated array with its generated count, in the table's own order.
std::span<const Asset> assets() noexcept { return {generated::ASSETS, generated::ASSET_COUNT}; }

const Asset& index_page() noexcept { return generated::ASSETS[generated::INDEX_ASSET]; }

std::expected<std::string, Error> decompress(const Asset& asset) {
  // uLongf and uLong are zlib's length types and can be narrower than std::size_t, so sizes that
  // would not survive the cast are rejected rather than truncated.
  if (asset.size > std::numeric_limits<uLongf>::max() || asset.stored.size() > std::numeric_limits<uLong>::max()) {
    return std::unexpected(Error{"Embedded file " + std::string(asset.path) + " is too large"});
  }
  // The buffer is sized to the recorded length. uncompress writes into it, sets length to the
  // bytes it produced, and fails if the stream needs more room.
  std::string bytes(asset.size, '\0');
  auto length = static_cast<uLongf>(asset.size);
  int rc = uncompress(reinterpret_cast<Bytef*>(bytes.data()), &length, asset.stored.data(),
                      static_cast<uLong>(asset.stored.size()));
  // A stream that inflates short still returns Z_OK, so the length comparison is what catches it.
  if (rc != Z_OK || length != asset.size) {
    return std::unexpected(Error{"Embedded file " + std::string(asset.path) + " is damaged"});
  }
  return bytes;
}

std::expected<Found, Error> find(std::string_view path) {
  // Starting at the HTML page means any path without an exact match, including "" or "/", is
  // answered by it.
  const Asset* match = &index_page();
  for (const Asset& asset : assets()) {
    if (asset.path == path) {
      match = &asset;
      break;
    }
  }
  auto bytes = decompress(*match);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return Found{match, std::move(*bytes)};
}

}  // namespace embedded_page
