// The asset table: the pages, the text loader, the dictionaries and the images, each
// compiled into the program as one brotli stream and served to the windows under its key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"
#include "mirvel/platform/shell.h"

namespace mirvel::assets {

struct Asset {
  std::string_view key;                  // the file's path under the pages' folder: "/index.html"
  std::span<const std::uint8_t> stream;  // one complete brotli stream
  std::size_t size;                      // bytes of the file
};

// The nine entries, in a fixed order.
std::span<const Asset> asset_table();

// The entry whose key is exactly `key`, or none.
const Asset* find_asset(std::string_view key);

// Decompresses one brotli stream that must give exactly `size` bytes.
Result<std::string> decompress_stream(std::span<const std::uint8_t> stream, std::size_t size);

// The file's bytes.
Result<std::string> asset_bytes(const Asset& asset);

// The content type that the key's extension implies.
std::string_view content_type_for(std::string_view key);

// The SHA-256 digest of "/i18n.js" in the hash-source form of a content security policy:
// "'sha256-" + base64 digest + "'".
std::string_view script_hash();

// The file of `path` as the windows receive it, or none: not found.
std::optional<platform::ServedAsset> serve_asset(std::string_view path);

// serve_asset as the shell's asset source.
platform::AssetSource asset_source();

}  // namespace mirvel::assets
