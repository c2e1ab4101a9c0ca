// The compressed asset streams as the build writes them (embedded_assets.cpp, generated).
#pragma once

#include <cstddef>

namespace mirvel::assets::detail {

struct StoredAsset {
  const char* key;
  const unsigned char* stream;
  std::size_t stream_size;
  std::size_t size;
};

extern const StoredAsset kStoredAssets[];
extern const std::size_t kStoredAssetCount;
extern const char kScriptHash[];

}  // namespace mirvel::assets::detail
