// Qwen2.5-VL window attention inputs.
#include <algorithm>
#include <cfloat>
#include <string>

#include "tav_npu_bind/imgenc.h"
#include "tav_npu_bind/imgenc_common.h"
#include "tav_npu_bind/logger.h"

using namespace tavllm::npu_bind::imgenc;

namespace {
// The encoder's attention window, in pixels.
constexpr int kWindowPixels = 112;
}  // namespace

Qwen25Projector::~Qwen25Projector() = default;

const char* Qwen25Projector::name() const { return "qwen2.5"; }

// Walks the merged grid in square windows of gw x gw merged units, left to right and then top to
// bottom, numbering each unit row by row inside its window; that running number is the unit's
// window-order place. Because each place is given once, idx and inv_idx come out as inverse
// permutations of 0..merged_grid^2 - 1. Each merged unit stands for block consecutive patches, so
// a window's patches form one square on the mask's diagonal.
int Qwen25Projector::generate_window_inputs(std::vector<int32_t>& inv_idx, std::vector<int32_t>& idx,
                                            std::vector<float>& mask) const {
  int patch_grid = 0;
  int merged_grid = 0;
  if (!grid_size(patch_grid, merged_grid)) return -1;
  const int ps = patch_size();
  const int mr = merge_ratio();
  // With patch size 14 and merge ratio 2 this gives (112 / 14) / 2 = 4 merged units per window
  // side; a patch size above 112, or a ratio larger than 112 / ps, gives 0 and is rejected below.
  const int gw = (kWindowPixels / ps) / mr;  // window size in merged units
  if (gw == 0 || merged_grid <= 0 || patch_grid <= 0) return -1;
  const size_t merged_units = static_cast<size_t>(merged_grid) * merged_grid;
  const size_t patches = static_cast<size_t>(patch_grid) * patch_grid;
  const size_t block = static_cast<size_t>(mr) * mr;
  idx.assign(merged_units, 0);
  inv_idx.assign(merged_units, 0);
  // Every pair starts blocked; only the diagonal squares are opened later.
  mask.assign(patches * patches, -FLT_MAX);
  size_t pos = 0;
  for (int wy = 0; wy < merged_grid; wy += gw) {
    for (int wx = 0; wx < merged_grid; wx += gw) {
      const size_t start = pos;
      // Windows on the right and bottom edges are clipped: a merged grid of 14 with gw 4 has
      // windows at 0, 4, 8 and 12, and the last one is 2 units wide.
      const int rows = std::min(gw, merged_grid - wy);
      const int cols = std::min(gw, merged_grid - wx);
      for (int r = wy; r < wy + rows; ++r) {
        for (int c = wx; c < wx + cols; ++c) {
          // m is the unit's raster index, while pos counts in window order.
          const size_t m = static_cast<size_t>(r) * merged_grid + c;
          idx[m] = static_cast<int32_t>(pos);
          inv_idx[pos] = static_cast<int32_t>(m);
          ++pos;
        }
      }
      // Patches see each other only within their window.
      for (size_t row = start * block; row < pos * block; ++row) {
        // The window holds the places start..pos-1, so its patch rows and columns are start *
        // block up to pos * block - 1, with block = mr * mr.
        float* line = mask.data() + row * patches;
        std::fill(line + start * block, line + pos * block, 0.0f);
      }
    }
  }
  return 0;
}

// Walks the patches in merge-block order, each mr x mr block row by row; i / block is then the
// block's merged unit in raster order, idx moves it to its window place and i % block keeps the
// offset inside the block. With mr 2, i = 5 lands at idx[1] * 4 + 1. Leaves positions untouched
// when the grid is unusable or idx has the wrong size.
void Qwen25Projector::fill_window_positions(const std::vector<int32_t>& idx, std::vector<int32_t>& positions) const {
  int patch_grid = 0;
  int merged_grid = 0;
  if (!grid_size(patch_grid, merged_grid)) return;
  if (idx.size() != static_cast<size_t>(merged_grid) * merged_grid) return;
  const int mr = merge_ratio();
  const size_t n = static_cast<size_t>(patch_grid) * patch_grid;
  const size_t block = static_cast<size_t>(mr) * mr;
  // Four sections of n values; any entry skipped below stays 0.
  positions.assign(4 * n, 0);
  size_t i = 0;
  for (int y = 0; y < patch_grid; y += mr) {
    for (int x = 0; x < patch_grid; x += mr) {
      for (int dy = 0; dy < mr; ++dy) {
        for (int dx = 0; dx < mr; ++dx, ++i) {
          const size_t at = static_cast<size_t>(idx[i / block]) * block + i % block;
          if (at >= n) continue;  // idx from outside: never write past the sections
          positions[at] = y + dy;
          positions[n + at] = x + dx;
          positions[2 * n + at] = y + dy;
          positions[3 * n + at] = x + dx;
        }
      }
    }
  }
}

int Qwen25Projector::aux_inputs(std::vector<tavnn_input>& inputs, std::vector<std::vector<int32_t>>& int32_inputs,
                                std::vector<std::vector<float>>& float_inputs) {
  _qubix2_imgenc_context* c = checked_context(*this, inputs, int32_inputs, float_inputs);
  if (c == nullptr) return -1;
  std::vector<int32_t> inv_idx;
  std::vector<int32_t> idx;
  std::vector<float> mask;
  // Computed once, so the index, inverse and mask inputs all describe the same window order.
  if (generate_window_inputs(inv_idx, idx, mask) != 0) return -1;
  // Entry 0 is the caller's image.
  for (uint32_t j = 1; j < c->io_num.n_input; ++j) {
    const tavnn_tensor_attr& attr = c->input_attrs[j];
    inputs[j].index = j;
    inputs[j].size = attr.size;
    const std::string name = attr_name(attr);
    const bool is_int = attr.type == TAVNN_TENSOR_INT32;
    const bool is_float = attr.type == TAVNN_TENSOR_FLOAT32;
    // Only INT32 and FP32 inputs with at least one element are filled.
    if ((!is_int && !is_float) || attr.n_elems == 0) {
      TAV_NPU_LOG(LOG_LEVEL_ERROR) << "unsupported auxiliary input: index=" << j << ", name=" << name;
      return -1;
    }
    if (is_float) {
      if (name.find("window_mask") == std::string::npos) {
        TAV_NPU_LOG(LOG_LEVEL_ERROR) << "unsupported FP32 auxiliary input: index=" << j << ", name=" << name;
        return -1;
      }
      // The mask must match exactly: patch_grid^4 floats.
      if (attr.n_elems != mask.size()) return -1;
      float_inputs[j] = mask;
      publish(inputs[j], float_inputs[j], attr.size);
      continue;
    }
    std::vector<int32_t>& buffer = int32_inputs[j];
    // inv_window_idx is tested first because "window_idx" is also a substring of it; swapping the
    // branches would give the inverse input the forward map.
    if (name.find("inv_window_idx") != std::string::npos) {
      if (attr.n_elems != inv_idx.size()) return -1;
      buffer = inv_idx;
    } else if (name.find("window_idx") != std::string::npos) {
      if (attr.n_elems != idx.size()) return -1;
      buffer = idx;
    } else if (name.find("position") != std::string::npos) {
      // The buffer receives 4 x patch_grid^2 values; publish pads it to the attribute's byte size.
      fill_window_positions(idx, buffer);
    } else {
      // Any other INT32 input is zeros of its element count.
      buffer.assign(attr.n_elems, 0);
    }
    publish(inputs[j], buffer, attr.size);
  }
  return 0;
}
