// Writes the embedded asset table, decompressed, into a folder for the page tests' server:
// FOLDER/files/<key> and FOLDER/manifest.json ({key: {"type", "size"}}), so that the pages
// run in Chromium from exactly the bytes the program serves.
#include <cstdio>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "core/assets/assets.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
    return 2;
  }
  namespace fs = std::filesystem;
  fs::path folder = argv[1];
  std::error_code ec;
  fs::remove_all(folder / "files", ec);
  nlohmann::ordered_json manifest = nlohmann::ordered_json::object();
  for (const mirvel::assets::Asset& asset : mirvel::assets::asset_table()) {
    auto bytes = mirvel::assets::asset_bytes(asset);
    if (!bytes) {
      std::fprintf(stderr, "%s\n", bytes.error().chain_text().c_str());
      return 1;
    }
    fs::path file = folder / "files" / fs::path(std::string(asset.key)).relative_path();
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << *bytes;
    manifest[std::string(asset.key)] = {
        {"type", std::string(mirvel::assets::content_type_for(asset.key))},
        {"size", bytes->size()}};
  }
  std::ofstream out(folder / "manifest.json");
  out << manifest.dump(2) << "\n";
  return out ? 0 : 1;
}
