// The page's built files, compiled in compressed, looked up by the exact path the shell is asked for.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace embedded_page {

struct Asset {
  std::string_view path;          // absolute, as requested from the page's origin: "/assets/app.js"
  std::string_view content_type;  // MIME type with charset, ready for a response header
  std::size_t size;               // bytes once decompressed
  std::span<const unsigned char> stored;  // zlib stream
};

struct Error {
  std::string message;
};

struct Found {
  const Asset* asset;  // the entry that answered: the HTML page for a path not in the table
  std::string bytes;
};

// Every compiled-in file, in a fixed order; the HTML page is among them.
std::span<const Asset> assets() noexcept;

// The HTML page's entry, which answers "/" and every path not in the table.
const Asset& index_page() noexcept;

// Fails only when the stored stream does not inflate to the recorded size.
std::expected<std::string, Error> decompress(const Asset& asset);

// `path` is the request path alone (no query or fragment) and is matched byte for byte.
std::expected<Found, Error> find(std::string_view path);

}  // namespace embedded_page
