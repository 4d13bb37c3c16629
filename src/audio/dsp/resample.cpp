#include "audio/dsp/resample.h"

#include <algorithm>
#include <cmath>

namespace vendaro::audio {

void LinearResampler::process(std::span<const float> input) {
  if (pass_through) {
    output.insert(output.end(), input.begin(), input.end());
    return;
  }
  const std::size_t ch = channels == 0 ? 1 : channels;
  const std::size_t frames = input.size() / ch;
  if (frames == 0) return;
  if (previous_frame.size() != ch) previous_frame.assign(ch, 0.0f);

  const double last = static_cast<double>(frames) - 1.0;
  // A step that never advances would never end the block.
  if (!(step > 0.0)) return;
  // Room for every frame this block can yield, written in place and cut back afterwards.
  const std::size_t start = output.size();
  const double ahead = last - position;
  const std::size_t bound = ahead > 0.0 ? static_cast<std::size_t>(ahead / step) + 2 : 0;
  output.resize(start + bound * ch);
  float* out = output.data() + start;
  float* const out_end = output.data() + output.size();
  while (position < last && out < out_end) {
    const double fi = std::floor(position);
    const auto i = static_cast<long long>(fi);
    const float* a =
        i < 0 ? previous_frame.data() : input.data() + static_cast<std::size_t>(i) * ch;
    const float* b = input.data() + static_cast<std::size_t>(i + 1) * ch;
    const auto t = static_cast<float>(position - fi);
    for (std::size_t c = 0; c < ch; ++c) out[c] = a[c] + (b[c] - a[c]) * t;
    out += ch;
    position += step;
  }
  output.resize(static_cast<std::size_t>(out - output.data()));
  position -= static_cast<double>(frames);
  std::copy_n(input.data() + (frames - 1) * ch, ch, previous_frame.begin());
}

void LinearResampler::consume(std::size_t n) {
  n = std::min(n, output.size());
  output.erase(output.begin(), output.begin() + static_cast<std::ptrdiff_t>(n));
}

}  // namespace vendaro::audio
