#include "core/assets/assets.h"

#include <brotli/decode.h>

#include <vector>

#include "core/assets/embedded.h"
#include "core/log.h"

namespace mirvel::assets {

std::span<const Asset> asset_table() {
  static const std::vector<Asset> table = [] {
    std::vector<Asset> entries;
    entries.reserve(detail::kStoredAssetCount);
    for (std::size_t i = 0; i < detail::kStoredAssetCount; ++i) {
      const detail::StoredAsset& stored = detail::kStoredAssets[i];
      entries.push_back(
          Asset{stored.key,
                {reinterpret_cast<const std::uint8_t*>(stored.stream), stored.stream_size},
                stored.size});
    }
    return entries;
  }();
  return table;
}

const Asset* find_asset(std::string_view key) {
  for (const Asset& asset : asset_table()) {
    if (asset.key == key) return &asset;
  }
  return nullptr;
}

Result<std::string> decompress_stream(std::span<const std::uint8_t> stream, std::size_t size) {
  std::string out(size, '\0');
  std::size_t out_size = out.size();
  // A stream that would give more than `size` bytes stops with "needs more output" and is
  // refused like a damaged one.
  BrotliDecoderResult result = BrotliDecoderDecompress(stream.size(), stream.data(), &out_size,
                                                       reinterpret_cast<std::uint8_t*>(out.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS || out_size != size) {
    return fail_message("the asset stream is damaged");
  }
  return out;
}

Result<std::string> asset_bytes(const Asset& asset) {
  auto bytes = decompress_stream(asset.stream, asset.size);
  if (!bytes)
    return fail(Error::context("could not read the asset " + std::string(asset.key),
                               std::move(bytes).error()));
  return bytes;
}

std::string_view content_type_for(std::string_view key) {
  struct Type {
    std::string_view extension;
    std::string_view content_type;
  };
  static constexpr Type kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".css", "text/css; charset=utf-8"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},
  };
  for (const Type& type : kTypes) {
    if (key.ends_with(type.extension)) return type.content_type;
  }
  return "application/octet-stream";
}

std::string_view script_hash() {
  return detail::kScriptHash;
}

std::optional<platform::ServedAsset> serve_asset(std::string_view path) {
  const Asset* asset = find_asset(path);
  if (asset == nullptr) return std::nullopt;
  auto bytes = asset_bytes(*asset);
  if (!bytes) {
    write_log_line(bytes.error().chain_text());
    return std::nullopt;
  }
  return platform::ServedAsset{std::move(*bytes), std::string(content_type_for(path))};
}

platform::AssetSource asset_source() {
  return [](std::string_view path) { return serve_asset(path); };
}

}  // namespace mirvel::assets
