#include "audio/dsp/channels.h"

#include <algorithm>

namespace vendaro::audio {
namespace {

struct StereoPair {
  float left;
  float right;
};

// The 5.1/7.1 fold-down; channel 3 (LFE) is left out.
StereoPair surround_to_stereo(const float* f, unsigned in) {
  constexpr float k = DOWNMIX_SIDE_GAIN;
  float l = f[0] + k * f[2];
  float r = f[1] + k * f[2];
  if (in == 8) {
    l = l + k * (f[4] + f[6]);
    r = r + k * (f[5] + f[7]);
  } else {
    l = l + k * f[4];
    r = r + k * f[5];
  }
  return {std::clamp(l, -1.0f, 1.0f), std::clamp(r, -1.0f, 1.0f)};
}

}  // namespace

unsigned auto_channels_to_send(unsigned device_channels) {
  return std::clamp(device_channels, 1u, 2u);
}

void downmix_to_mono(std::span<const float> samples, unsigned device_channels,
                     std::vector<float>& out) {
  const unsigned in = std::max(device_channels, 1u);
  const std::size_t frames = samples.size() / in;
  for (std::size_t i = 0; i < frames; ++i) {
    const float* f = samples.data() + i * in;
    if (in == 6 || in == 8) {
      StereoPair p = surround_to_stereo(f, in);
      out.push_back((p.left + p.right) * 0.5f);
    } else if (in >= 2) {
      out.push_back((f[0] + f[1]) * 0.5f);
    } else {
      out.push_back(f[0]);
    }
  }
}

void convert_input_channels(std::span<const float> samples, unsigned device_channels,
                            unsigned send_channels, std::vector<float>& out) {
  const unsigned in = std::max(device_channels, 1u);
  const unsigned to = send_channels;
  if (in == to) {
    out.insert(out.end(), samples.begin(), samples.end());
    return;
  }
  if (in >= 2 && to == 1) {
    downmix_to_mono(samples, in, out);
    return;
  }
  if (in == 1) {
    for (float s : samples) {
      out.push_back(s);
      out.push_back(s);
    }
    return;
  }
  // Three or more channels to two.
  const std::size_t frames = samples.size() / in;
  for (std::size_t i = 0; i < frames; ++i) {
    const float* f = samples.data() + i * in;
    if (in == 6 || in == 8) {
      StereoPair p = surround_to_stereo(f, in);
      out.push_back(p.left);
      out.push_back(p.right);
    } else {
      out.push_back(f[0]);
      out.push_back(f[1]);
    }
  }
}

void spread_stereo_to_device(std::span<const float> stereo, std::span<float> device,
                             unsigned device_channels) {
  const unsigned n = device_channels;
  if (n == 0) return;
  const std::size_t stereo_frames = stereo.size() / 2;
  if (n == 1) {
    const std::size_t frames = std::min(stereo_frames, device.size());
    for (std::size_t i = 0; i < frames; ++i) {
      device[i] = (stereo[2 * i] + stereo[2 * i + 1]) * 0.5f;
    }
    return;
  }
  const std::size_t frames = std::min(stereo_frames, device.size() / n);
  for (std::size_t i = 0; i < frames; ++i) {
    float* d = device.data() + i * n;
    d[0] = stereo[2 * i];
    d[1] = stereo[2 * i + 1];
    std::fill(d + 2, d + n, 0.0f);
  }
}

}  // namespace vendaro::audio
