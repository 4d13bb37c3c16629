#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace vendaro::audio {

// 1/sqrt(2) as f32: the weight of the centre and surround channels in the stereo downmix.
inline constexpr float DOWNMIX_SIDE_GAIN = 0.70710677f;

// The channels an "auto" sender transmits for a capture device: its count capped at 2, a count
// of 0 counting as 1.
unsigned auto_channels_to_send(unsigned device_channels);

// Appends `samples` (interleaved, `device_channels` per frame, 0 counting as 1) converted to
// `send_channels` (1 or 2). The caller clears `out` before each block; `out` grows only when
// its capacity is exceeded.
void convert_input_channels(std::span<const float> samples, unsigned device_channels,
                            unsigned send_channels, std::vector<float>& out);

// Two or more channels to one; a trailing partial frame is dropped.
void downmix_to_mono(std::span<const float> samples, unsigned device_channels,
                     std::vector<float>& out);

// Writes stereo frames into a device buffer of `device_channels` interleaved channels: as many
// frames as both hold; the rest of `device` is left as it was.
void spread_stereo_to_device(std::span<const float> stereo, std::span<float> device,
                             unsigned device_channels);

}  // namespace vendaro::audio
