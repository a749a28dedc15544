// The system's one image resampler: separable bilinear (triangle filter)
// resampling of 8-bit RGB images.
//
// When an axis shrinks, the filter is widened by the reduction factor, so every
// source pixel contributes and shrinking averages instead of skipping pixels.
// Arithmetic is fixed point (16-bit weights, 32-bit sums) and deterministic:
// the same input gives the same bytes on every machine, with or without SIMD.
// The vertical pass runs first and is rounded to 8 bits, then the horizontal
// pass; an axis whose size does not change is skipped, so resampling to the
// same size returns the image unchanged.
//
// Thread safety: pure; any thread may call at any time.
#pragma once

#include <cstddef>

#include "core/image.h"

namespace tavllm::promptcraft {

// Resamples the whole of `image` to exactly `width` x `height` pixels (the
// picture is stretched, never cropped). Returns a new image.
// Throws ValueError when `width` or `height` is 0 or the source is empty.
RgbImage resize_bilinear(const RgbImage& image, size_t width, size_t height);

}  // namespace tavllm::promptcraft
