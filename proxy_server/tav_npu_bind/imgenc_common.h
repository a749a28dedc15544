// Shared steps of the auxiliary-input generators. Internal to npu_bind.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tav_npu_bind/imgenc.h"

namespace tavllm::npu_bind::imgenc {

// The context when it exists and its arrays and the caller's arrays cover
// n_input entries; otherwise null after an ERROR line.
_qubix2_imgenc_context* checked_context(const ImgencProjector& projector, const std::vector<tavnn_input>& inputs,
                                        const std::vector<std::vector<int32_t>>& int32_inputs,
                                        const std::vector<std::vector<float>>& float_inputs);

// The attribute's name up to its NUL (at most 256 bytes).
std::string attr_name(const tavnn_tensor_attr& attr);

// Elements needed so the SDK, reading `size_bytes`, stays inside the buffer.
inline size_t min_elements(uint32_t size_bytes) { return (static_cast<size_t>(size_bytes) + 3) / 4; }

// Pads `buffer` with zeros to min_elements(size_bytes) and points the entry at it.
template <typename T>
void publish(tavnn_input& entry, std::vector<T>& buffer, uint32_t size_bytes) {
  if (buffer.size() < min_elements(size_bytes)) buffer.resize(min_elements(size_bytes), T{});
  entry.buf = buffer.data();
}

}  // namespace tavllm::npu_bind::imgenc
