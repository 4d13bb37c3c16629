#include "config/frontend_assets.h"

#include <brotli/decode.h>
#include <sodium.h>

#include "core/log.h"

namespace vendaro::config {

namespace {

auto& log() {
  static auto logger = core::logger("vendaro_lib::config");
  return logger;
}

}  // namespace

std::optional<std::string> brotli_decode(std::span<const unsigned char> stream) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) return std::nullopt;
  std::string out;
  std::size_t available_in = stream.size();
  const std::uint8_t* next_in = stream.data();
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  std::uint8_t buffer[16384];
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    std::size_t available_out = sizeof buffer;
    std::uint8_t* next_out = buffer;
    result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out,
                                           &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - available_out);
  }
  // Trailing bytes after the stream's end mean the stored entry is not one Brotli stream.
  bool ok = result == BROTLI_DECODER_RESULT_SUCCESS && available_in == 0;
  BrotliDecoderDestroyInstance(state);
  if (!ok) return std::nullopt;
  return out;
}

std::string csp_sha256_source(std::string_view bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return std::string("'sha256-") + b64 + "'";
}

const EmbeddedAsset* EmbeddedAssets::find(std::string_view key) const {
  if (table_.slots.empty() || table_.displacements.empty()) return nullptr;
  AssetKeyHash h = asset_key_hash(table_.seed, key);
  const AssetDisplacement& d = table_.displacements[h.bucket % table_.displacements.size()];
  const EmbeddedAsset& slot =
      table_.slots[asset_slot(h, d, static_cast<std::uint32_t>(table_.slots.size()))];
  if (slot.key.empty() || slot.key != key) return nullptr;
  return &slot;
}

std::optional<std::string> EmbeddedAssets::get(std::string_view key) const {
  const EmbeddedAsset* entry = find(key);
  if (!entry) return std::nullopt;
  auto decoded = brotli_decode({entry->data, entry->size});
  if (!decoded) log()->error("[APP] The embedded file {} does not decode", key);
  return decoded;
}

std::vector<std::string> EmbeddedAssets::csp_hashes(std::string_view html_key) const {
  std::vector<std::string> out(table_.script_hashes.begin(), table_.script_hashes.end());
  for (const auto& entry : table_.html_hashes) {
    if (entry.key == html_key) out.insert(out.end(), entry.hashes.begin(), entry.hashes.end());
  }
  return out;
}

std::vector<std::string> EmbeddedAssets::keys() const {
  std::vector<std::string> out;
  for (const auto& slot : table_.slots) {
    if (!slot.key.empty()) out.emplace_back(slot.key);
  }
  return out;
}

std::shared_ptr<const FrontendAssets> embedded_assets() {
  static const auto assets = std::make_shared<const EmbeddedAssets>(embedded_asset_table());
  return assets;
}

std::optional<std::string> MemoryAssets::get(std::string_view key) const {
  auto it = files_.find(key);
  if (it == files_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> MemoryAssets::csp_hashes(std::string_view) const {
  return script_hashes_;
}

std::vector<std::string> MemoryAssets::keys() const {
  std::vector<std::string> out;
  for (const auto& [key, _] : files_) out.push_back(key);
  return out;
}

}  // namespace vendaro::config
