// The generator base, Qwen2-VL positions, InternVL zeros and the factory.
#include "tav_npu_bind/imgenc.h"

#include <cmath>
#include <cstring>

#include "tav_npu_bind/imgenc_common.h"
#include "tav_npu_bind/logger.h"

namespace tavllm::npu_bind::imgenc {

// Returns the context only when it exists and all four arrays have at least n_input entries, so
// the aux_inputs loops can index 1..n_input-1 without bounds checks. Otherwise it logs every size
// and returns null.
_qubix2_imgenc_context* checked_context(const ImgencProjector& projector, const std::vector<tavnn_input>& inputs,
                                        const std::vector<std::vector<int32_t>>& int32_inputs,
                                        const std::vector<std::vector<float>>& float_inputs) {
  _qubix2_imgenc_context* ctx = projector.ctx.get();
  if (ctx == nullptr) {
    TAV_NPU_LOG(LOG_LEVEL_ERROR) << "auxiliary inputs: no encoder context";
    return nullptr;
  }
  const size_t n = ctx->io_num.n_input;
  if (ctx->input_attrs.size() < n || inputs.size() < n || int32_inputs.size() < n || float_inputs.size() < n) {
    TAV_NPU_LOG(LOG_LEVEL_ERROR) << "auxiliary inputs: arrays shorter than n_input=" << static_cast<uint64_t>(n)
                                 << " (input_attrs=" << static_cast<uint64_t>(ctx->input_attrs.size())
                                 << ", inputs=" << static_cast<uint64_t>(inputs.size())
                                 << ", int32_inputs=" << static_cast<uint64_t>(int32_inputs.size())
                                 << ", float_inputs=" << static_cast<uint64_t>(float_inputs.size()) << ")";
    return nullptr;
  }
  return ctx;
}

// strnlen is bounded by the array size, so a name that fills the whole array without a terminating
// null is still read correctly.
std::string attr_name(const tavnn_tensor_attr& attr) { return std::string(attr.name, strnlen(attr.name, sizeof attr.name)); }

}  // namespace tavllm::npu_bind::imgenc

using namespace tavllm::npu_bind::imgenc;

// Short type names for log messages; any type not listed gives "UNKNOWN".
const char* tavnn_type_name(tavnn_tensor_type type) {
  switch (type) {
    case TAVNN_TENSOR_FLOAT32: return "FP32";
    case TAVNN_TENSOR_FLOAT16: return "FP16";
    case TAVNN_TENSOR_INT8: return "INT8";
    case TAVNN_TENSOR_UINT8: return "UINT8";
    case TAVNN_TENSOR_INT16: return "INT16";
    case TAVNN_TENSOR_UINT16: return "UINT16";
    case TAVNN_TENSOR_INT32: return "INT32";
    case TAVNN_TENSOR_UINT32: return "UINT32";
    case TAVNN_TENSOR_INT64: return "INT64";
    case TAVNN_TENSOR_UINT64: return "UINT64";
    case TAVNN_TENSOR_BOOL: return "BOOL";
    case TAVNN_TENSOR_INT4: return "INT4";
    case TAVNN_TENSOR_BFLOAT16: return "BF16";
    default: break;
  }
  return "UNKNOWN";
}

ImgencProjector::~ImgencProjector() = default;
Qwen2Projector::~Qwen2Projector() = default;
TilesProjector::~TilesProjector() = default;

const char* Qwen2Projector::name() const { return "qwen2"; }
const char* TilesProjector::name() const { return "internvl"; }

int Qwen2Projector::patch_size() const {
  const _qubix2_imgenc_context* c = ctx.get();
  // Metadata is used only when it is flagged present and the value is at least 1; otherwise the
  // default 14 applies.
  if (c != nullptr && c->has_vision_metadata != 0 && c->vision_metadata.patch_size >= 1) {
    return c->vision_metadata.patch_size;
  }
  return 14;
}

int Qwen2Projector::merge_ratio() const {
  const _qubix2_imgenc_context* c = ctx.get();
  // The same rule applies here, with a default merge ratio of 2.
  if (c != nullptr && c->has_vision_metadata != 0 && c->vision_metadata.spatial_merge_size >= 1) {
    return c->vision_metadata.spatial_merge_size;
  }
  return 2;
}

// Succeeds only for square inputs whose sides divide by the patch size and whose patches per side
// divide by the merge ratio. Example: 448x448 with patch 14 and merge 2 gives 32 and 16; 448x336
// fails because 32 != 24.
bool Qwen2Projector::grid_size(int& patch_grid, int& merged_grid) const {
  const _qubix2_imgenc_context* c = ctx.get();
  if (c == nullptr) return false;
  const int ps = patch_size();
  const int mr = merge_ratio();
  if (c->model_width % ps != 0 || c->model_height % ps != 0) return false;
  const int gx = c->model_width / ps;
  if (gx != c->model_height / ps || gx % mr != 0) return false;
  patch_grid = gx;
  merged_grid = gx / mr;
  return true;
}

// Writes four planes of n values (row, column, row, column), walking patches one mr x mr block at
// a time. Example: n=16, mr=2 gives patches 0..3 at (0,0),(0,1),(1,0),(1,1) and patches 4..7 at
// (0,2),(0,3),(1,2),(1,3).
void Qwen2Projector::fill_positions(int num_patches, std::vector<int32_t>& positions) const {
  const int n = num_patches < 0 ? 0 : num_patches;
  // The grid side is the rounded square root. If n is not a perfect square, patches past grid*grid
  // keep 0; n=5 fills four patches.
  const int grid = static_cast<int>(std::sqrt(static_cast<double>(n)) + 0.5);
  const int mr = merge_ratio();
  // assign zero-fills all 4n values, so any patch the loops do not reach reads as 0.
  positions.assign(4 * static_cast<size_t>(n), 0);
  int p = 0;
  for (int y = 0; y < grid && p < n; y += mr) {
    for (int x = 0; x < grid && p < n; x += mr) {
      for (int dy = 0; dy < mr && p < n; ++dy) {
        for (int dx = 0; dx < mr && p < n; ++dx, ++p) {
          positions[p] = y + dy;
          positions[n + p] = x + dx;
          positions[2 * n + p] = y + dy;
          positions[3 * n + p] = x + dx;
        }
      }
    }
  }
}

int Qwen2Projector::aux_inputs(std::vector<tavnn_input>& inputs, std::vector<std::vector<int32_t>>& int32_inputs,
                               std::vector<std::vector<float>>& float_inputs) {
  _qubix2_imgenc_context* c = checked_context(*this, inputs, int32_inputs, float_inputs);
  if (c == nullptr) return -1;
  // The loop starts at 1, so input 0 is never touched here.
  for (uint32_t j = 1; j < c->io_num.n_input; ++j) {
    const tavnn_tensor_attr& attr = c->input_attrs[j];
    inputs[j].index = j;
    inputs[j].size = attr.size;
    // Only non-empty INT32 inputs are accepted. Any other input returns -1, leaving the inputs
    // before it already filled.
    if (attr.type != TAVNN_TENSOR_INT32 || attr.n_elems == 0) {
      TAV_NPU_LOG(LOG_LEVEL_ERROR) << "unsupported auxiliary input: index=" << j << ", name=" << attr_name(attr)
                                   << ", type=" << tavnn_type_name(attr.type);
      return -1;
    }
    std::vector<int32_t>& buffer = int32_inputs[j];
    if (attr_name(attr).find("position") != std::string::npos) {
      // The channel count is the last dimension when n_dims is 1..6; otherwise, or when that
      // dimension is 0, it is taken as 4.
      uint32_t channels = (attr.n_dims >= 1 && attr.n_dims <= 6) ? attr.dims[attr.n_dims - 1] : 0;
      if (channels == 0) channels = 4;
      // The patch count assumes four values per patch, whatever the channel count.
      const uint32_t patches = attr.n_elems / 4;
      const auto root = static_cast<uint32_t>(std::sqrt(static_cast<double>(patches)) + 0.5);
      // Example: n_elems 1024 gives 256 patches with root 16, so positions are filled; n_elems
      // 1000 gives 250 patches, not a square, so the buffer is all zeros.
      if (channels == 4 && static_cast<uint64_t>(root) * root == patches) {
        fill_positions(static_cast<int>(patches), buffer);
      } else {
        buffer.assign(attr.n_elems, 0);
      }
    } else {
      buffer.assign(attr.n_elems, 0);
    }
    publish(inputs[j], buffer, attr.size);
  }
  return 0;
}

int TilesProjector::aux_inputs(std::vector<tavnn_input>& inputs, std::vector<std::vector<int32_t>>& int32_inputs,
                               std::vector<std::vector<float>>& float_inputs) {
  _qubix2_imgenc_context* c = checked_context(*this, inputs, int32_inputs, float_inputs);
  if (c == nullptr) return -1;
  // Every auxiliary input from index 1 on is zero-filled, whatever its type or name.
  for (uint32_t j = 1; j < c->io_num.n_input; ++j) {
    const tavnn_tensor_attr& attr = c->input_attrs[j];
    inputs[j].index = j;
    inputs[j].size = attr.size;
    // Zero bits also read as 0.0 when the input is declared float.
    int32_inputs[j].assign(attr.n_elems, 0);
    publish(inputs[j], int32_inputs[j], attr.size);
  }
  return 0;
}

std::unique_ptr<ImgencProjector> imgenc_make_projector(const char* projector_type,
                                                       const std::unique_ptr<_qubix2_imgenc_context>& ctx) {
  // A null type and an unknown type both give null; only the unknown one logs a warning.
  if (projector_type == nullptr) return nullptr;
  const std::string type = projector_type;
  // Both merger names build the same Qwen2Projector.
  if (type == "qwen2vl_merger" || type == "qwen3vl_merger") return std::make_unique<Qwen2Projector>(ctx);
  if (type == "qwen2.5vl_merger") return std::make_unique<Qwen25Projector>(ctx);
  if (type == "internvl") return std::make_unique<TilesProjector>(ctx);
  TAV_NPU_LOG(LOG_LEVEL_WARNING) << "Unknown projector_type: " << type << "; using null projector";
  return nullptr;
}
