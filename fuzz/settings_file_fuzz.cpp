// settings.json as the settings store reads it, and the file it writes back.
// libfuzzer: -max_len=16384
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/settings.h"
#include "audio/endpoints/endpoint_config.h"
#include "core/json.h"

namespace {

vendaro::core::json::Result<vendaro::audio::AppSettings> read(std::string_view text) {
  auto v = vendaro::core::json::parse(text);
  if (!v) return tl::unexpected(v.error());
  return vendaro::audio::decode_app_settings(*v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto settings = read(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!settings) return 0;
  // What was read must be written so that it reads back, and writing that again changes nothing.
  const std::string file = vendaro::app::encode_settings_file(*settings);
  auto back = read(file);
  if (!back) std::abort();
  if (vendaro::app::encode_settings_file(*back) != file) std::abort();
  return 0;
}
