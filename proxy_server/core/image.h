// Dense image and tensor records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tavllm {

// One decoded image: height x width x 3 bytes, rows top to bottom, channels
// red, green, blue, stored row-major. Owns its pixels.
struct RgbImage {
  size_t height = 0;
  size_t width = 0;
  std::vector<uint8_t> data;  // size == height * width * 3

  RgbImage() = default;
  RgbImage(size_t h, size_t w, uint8_t fill = 0) : height(h), width(w), data(h * w * 3, fill) {}
  uint8_t& at(size_t y, size_t x, size_t c) { return data[(y * width + x) * 3 + c]; }
  uint8_t at(size_t y, size_t x, size_t c) const { return data[(y * width + x) * 3 + c]; }
  bool operator==(const RgbImage&) const = default;
};

// A dense float32 array with its shape, row-major.
struct FloatTensor {
  std::vector<size_t> shape;
  std::vector<float> data;

  FloatTensor() = default;
  explicit FloatTensor(std::vector<size_t> s, float fill = 0.0f);
  size_t size() const { return data.size(); }
  bool operator==(const FloatTensor&) const = default;
};

inline FloatTensor::FloatTensor(std::vector<size_t> s, float fill) : shape(std::move(s)) {
  size_t n = 1;
  for (size_t d : shape) n *= d;
  data.assign(n, fill);
}

// A shape as the array facility writes it, in tuple form: "(448, 336, 3)",
// "(5,)", "()". Used in error texts and log lines.
std::string shape_text(const std::vector<size_t>& shape);

}  // namespace tavllm
