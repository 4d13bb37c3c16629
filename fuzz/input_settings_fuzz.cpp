// input.json as the input service loads it: read, normalised, and saved back.
// libfuzzer: -max_len=16384
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "input/settings/config.h"

using vendaro::input::InputSettings;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto parsed = InputSettings::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!parsed) return 0;
  const InputSettings settings = InputSettings::normalize(std::move(*parsed));
  // Normalised settings survive the file and the compact form unchanged, and stay normalised.
  for (const std::string& text : {settings.to_file_text(), settings.serialize()}) {
    auto back = InputSettings::parse(text);
    if (!back || !(*back == settings)) std::abort();
    if (!(InputSettings::normalize(*back) == settings)) std::abort();
  }
  return 0;
}
