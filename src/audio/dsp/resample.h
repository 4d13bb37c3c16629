#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace vendaro::audio {

// A streaming linear-interpolation resampler over interleaved f32 frames. Its users fill the
// fields (there is no set-up logic of its own) and may change `step` and `position` between
// calls. It allocates only when `output` must grow: reserve it to keep the real-time path free
// of allocation.
struct LinearResampler {
  // The last input frame of the previous block, standing at position -1; always `channels` values.
  std::vector<float> previous_frame;
  std::size_t channels = 1;
  // Input frames advanced per output frame: input rate / output rate.
  double step = 1.0;
  // Read position in input frames from the first frame of the next block; never below -1.
  double position = 0.0;
  bool pass_through = false;
  // Every call appends here; the owner takes samples from the front.
  std::vector<float> output;

  // Appends the resampled frames of one block of interleaved input. Samples after the last whole
  // frame are ignored, except in pass-through, which appends the input unchanged.
  void process(std::span<const float> input);

  // Removes the first `n` samples (or all there are) of `output`, moving the rest to its front.
  void consume(std::size_t n);
};

}  // namespace vendaro::audio
