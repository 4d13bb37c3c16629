#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/asset_hash.h"

namespace vendaro::config {

// One stored file of the page: its URL path ("/index.html") and one complete Brotli stream.
struct EmbeddedAsset {
  std::string_view key;
  const unsigned char* data;
  std::size_t size;
};

struct HtmlAssetHashes {
  std::string_view key;
  std::span<const std::string_view> hashes;
};

// The table the build generates from the page's output folder: a perfect hash over the keys
// (an empty slot has an empty key), the script hash of the set for every HTML file, and the
// HTML files' own hashes.
struct EmbeddedAssetTable {
  std::uint64_t seed = 0;
  std::span<const AssetDisplacement> displacements;
  std::span<const EmbeddedAsset> slots;
  std::span<const std::string_view> script_hashes;
  std::span<const HtmlAssetHashes> html_hashes;
};

// Defined by the generated source of the build.
const EmbeddedAssetTable& embedded_asset_table();

// The page's files as the shell serves them. Thread-safe; every hit decodes into a new buffer.
class FrontendAssets {
 public:
  virtual ~FrontendAssets() = default;
  // The decoded bytes of the file with exactly this key, or nothing.
  virtual std::optional<std::string> get(std::string_view key) const = 0;
  // The content-security-policy sources an HTML file adds to script-src: the set's script
  // hashes, then the file's own.
  virtual std::vector<std::string> csp_hashes(std::string_view html_key) const = 0;
  virtual std::vector<std::string> keys() const = 0;
};

// Looks keys up in a generated table.
class EmbeddedAssets final : public FrontendAssets {
 public:
  explicit EmbeddedAssets(const EmbeddedAssetTable& table) : table_(table) {}
  std::optional<std::string> get(std::string_view key) const override;
  std::vector<std::string> csp_hashes(std::string_view html_key) const override;
  std::vector<std::string> keys() const override;
  // The stored (compressed) entry of a key, or null.
  const EmbeddedAsset* find(std::string_view key) const;

 private:
  const EmbeddedAssetTable& table_;
};

// The set built into this program.
std::shared_ptr<const FrontendAssets> embedded_assets();

// Plain files held in memory, for tests and tools.
class MemoryAssets final : public FrontendAssets {
 public:
  MemoryAssets(std::map<std::string, std::string, std::less<>> files,
               std::vector<std::string> script_hashes)
      : files_(std::move(files)), script_hashes_(std::move(script_hashes)) {}
  std::optional<std::string> get(std::string_view key) const override;
  std::vector<std::string> csp_hashes(std::string_view html_key) const override;
  std::vector<std::string> keys() const override;

 private:
  std::map<std::string, std::string, std::less<>> files_;
  std::vector<std::string> script_hashes_;
};

// A script-src source for these bytes: "'sha256-" + base64 of the SHA-256 digest + "'".
std::string csp_sha256_source(std::string_view bytes);

// Decodes one complete Brotli stream; nothing when the stream is corrupt or truncated.
std::optional<std::string> brotli_decode(std::span<const unsigned char> stream);

}  // namespace vendaro::config
