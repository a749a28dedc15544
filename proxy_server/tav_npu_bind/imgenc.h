// Auxiliary inputs of the SDK library's vision encoders: position ids, and for
// Qwen2.5-VL window indices and an attention mask. The SDK library calls
// imgenc_make_projector once per encoder context and then, before each
// encoder run, the generator's aux_inputs, which fills every model input but
// input 0 (the image). Nothing inside the system calls these exports.
//
// The records are the SDK's NN runtime types as its C++ compiler lays them
// out (checked below for the 64-bit target); the class tree is exported with
// run-time type information. Global namespace: this is an ABI.
//
// Thread safety: a generator reads its context and writes only the buffers it
// is given; concurrent calls must not share buffers or change the context.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

struct tavnn_input {
  uint32_t index;  // model input number
  void* buf;       // the data
  uint32_t size;   // data size in bytes
};

enum tavnn_tensor_format : int32_t { TAVNN_TENSOR_NHWC = 0, TAVNN_TENSOR_NCHW = 1, TAVNN_TENSOR_FORMAT_MAX = 2 };

enum tavnn_tensor_type : int32_t {
  TAVNN_TENSOR_FLOAT32 = 0,
  TAVNN_TENSOR_FLOAT16 = 1,
  TAVNN_TENSOR_INT8 = 2,
  TAVNN_TENSOR_UINT8 = 3,
  TAVNN_TENSOR_INT16 = 4,
  TAVNN_TENSOR_UINT16 = 5,
  TAVNN_TENSOR_INT32 = 6,
  TAVNN_TENSOR_UINT32 = 7,
  TAVNN_TENSOR_INT64 = 8,
  TAVNN_TENSOR_UINT64 = 9,
  TAVNN_TENSOR_BOOL = 10,
  TAVNN_TENSOR_INT4 = 11,
  TAVNN_TENSOR_BFLOAT16 = 12,
  TAVNN_TENSOR_TYPE_MAX = 13,
};

struct tavnn_tensor_attr {
  uint32_t index;
  uint32_t n_dims;
  uint32_t dims[6];
  char name[256];  // NUL-terminated
  uint32_t n_elems;
  uint32_t size;  // bytes
  uint32_t size_with_stride;
  tavnn_tensor_format fmt;
  tavnn_tensor_type type;
  int32_t zp;
  float scale;
};

struct tavnn_input_output_num {
  uint32_t n_input;
  uint32_t n_output;
};

struct ORVO_VISION_METADATA_INFO {
  const char* projector_type;
  int32_t patch_size;
  int32_t proj_scale_factor;
  float image_mean[3];
  float image_std[3];
  int32_t spatial_merge_size;
  int32_t image_size;
  int32_t n_wa_pattern;
  int32_t minicpmv_version;
  int32_t minicpmv_query_num;
  int32_t embed_dim;
  int32_t has_class_embed;
  int32_t nx;
  int32_t ny;
};

class ImgencProjector;

struct _qubix2_imgenc_context {
  void* nn_ctx;
  tavnn_input_output_num io_num;
  std::vector<tavnn_tensor_attr> input_attrs;  // one per model input
  std::vector<tavnn_tensor_attr> output_attrs;
  int32_t model_channel;
  int32_t model_width;
  int32_t model_height;
  int32_t model_image_token;
  int32_t model_embed_size;
  int32_t has_vision_metadata;  // non-zero when vision_metadata is valid
  ORVO_VISION_METADATA_INFO vision_metadata;
  std::unique_ptr<ImgencProjector> projector;  // owns the generator
};

// The printed name of a tensor type ("FP32", "INT32", ..., "UNKNOWN").
const char* tavnn_type_name(tavnn_tensor_type type);

// Generators of the auxiliary inputs. `ctx` refers to the owning pointer of
// the encoder context, read afresh on each call.
//
// aux_inputs(inputs, int32_inputs, float_inputs): fills entries 1 to
// n_input - 1 (entry 0 is the caller's image). `inputs` and the two buffer
// arrays must each have at least n_input entries; entry j of int32_inputs
// (or of float_inputs for a mask) receives the data of input j, and
// inputs[j] = {j, its buffer, input_attrs[j].size}. Every filled buffer holds
// at least ceil(size / 4) elements (zero-padded), so the SDK never reads past
// it. Returns 0, or -1 on failure (some entries may be filled already); an
// array shorter than n_input is -1 with an ERROR line and nothing filled.
class ImgencProjector {
 public:
  explicit ImgencProjector(const std::unique_ptr<_qubix2_imgenc_context>& context) : ctx(context) {}
  virtual ~ImgencProjector();
  virtual const char* name() const = 0;
  virtual int aux_inputs(std::vector<tavnn_input>& inputs, std::vector<std::vector<int32_t>>& int32_inputs,
                         std::vector<std::vector<float>>& float_inputs) = 0;

  const std::unique_ptr<_qubix2_imgenc_context>& ctx;
};

// Qwen2-VL and Qwen3-VL: position ids in merge-block order.
class Qwen2Projector : public ImgencProjector {
 public:
  using ImgencProjector::ImgencProjector;
  ~Qwen2Projector() override;
  const char* name() const override;
  int aux_inputs(std::vector<tavnn_input>& inputs, std::vector<std::vector<int32_t>>& int32_inputs,
                 std::vector<std::vector<float>>& float_inputs) override;

  // The metadata's patch size / merge ratio when valid (>= 1), else 14 / 2.
  int patch_size() const;
  int merge_ratio() const;
  // A square patch grid that the merge ratio divides; false otherwise.
  bool grid_size(int& patch_grid, int& merged_grid) const;
  // 4 x num_patches values: rows, columns, rows, columns of the merge-block walk.
  void fill_positions(int num_patches, std::vector<int32_t>& positions) const;
};

// Qwen2.5-VL: window attention inputs besides the positions.
class Qwen25Projector : public Qwen2Projector {
 public:
  using Qwen2Projector::Qwen2Projector;
  ~Qwen25Projector() override;
  const char* name() const override;
  int aux_inputs(std::vector<tavnn_input>& inputs, std::vector<std::vector<int32_t>>& int32_inputs,
                 std::vector<std::vector<float>>& float_inputs) override;

  // idx maps a raster merged unit to its window-order place, inv_idx is the
  // inverse; mask is (patch_grid^2)^2 floats, 0 within a window, -FLT_MAX
  // elsewhere. 0, or -1 for an unusable geometry.
  int generate_window_inputs(std::vector<int32_t>& inv_idx, std::vector<int32_t>& idx,
                             std::vector<float>& mask) const;
  // Positions of the merge-block walk, placed in window order.
  void fill_window_positions(const std::vector<int32_t>& idx, std::vector<int32_t>& positions) const;
};

// InternVL: zero-filled auxiliary inputs.
class TilesProjector : public ImgencProjector {
 public:
  using ImgencProjector::ImgencProjector;
  ~TilesProjector() override;
  const char* name() const override;
  int aux_inputs(std::vector<tavnn_input>& inputs, std::vector<std::vector<int32_t>>& int32_inputs,
                 std::vector<std::vector<float>>& float_inputs) override;
};

// The generator for a projector type (exact, case-sensitive match), or null:
// silently for null, with a WARNING for an unknown type.
std::unique_ptr<ImgencProjector> imgenc_make_projector(const char* projector_type,
                                                       const std::unique_ptr<_qubix2_imgenc_context>& ctx);

static_assert(sizeof(tavnn_input) == 24 && offsetof(tavnn_input, buf) == 8 && offsetof(tavnn_input, size) == 16);
static_assert(sizeof(tavnn_tensor_attr) == 316);
static_assert(offsetof(tavnn_tensor_attr, n_dims) == 4 && offsetof(tavnn_tensor_attr, dims) == 8 &&
              offsetof(tavnn_tensor_attr, name) == 32 && offsetof(tavnn_tensor_attr, n_elems) == 288 &&
              offsetof(tavnn_tensor_attr, size) == 292 && offsetof(tavnn_tensor_attr, size_with_stride) == 296 &&
              offsetof(tavnn_tensor_attr, fmt) == 300 && offsetof(tavnn_tensor_attr, type) == 304 &&
              offsetof(tavnn_tensor_attr, zp) == 308 && offsetof(tavnn_tensor_attr, scale) == 312);
static_assert(sizeof(tavnn_input_output_num) == 8);
static_assert(sizeof(ORVO_VISION_METADATA_INFO) == 80);
static_assert(offsetof(ORVO_VISION_METADATA_INFO, patch_size) == 8 &&
              offsetof(ORVO_VISION_METADATA_INFO, proj_scale_factor) == 12 &&
              offsetof(ORVO_VISION_METADATA_INFO, image_mean) == 16 &&
              offsetof(ORVO_VISION_METADATA_INFO, image_std) == 28 &&
              offsetof(ORVO_VISION_METADATA_INFO, spatial_merge_size) == 40 &&
              offsetof(ORVO_VISION_METADATA_INFO, image_size) == 44 &&
              offsetof(ORVO_VISION_METADATA_INFO, n_wa_pattern) == 48 &&
              offsetof(ORVO_VISION_METADATA_INFO, minicpmv_version) == 52 &&
              offsetof(ORVO_VISION_METADATA_INFO, minicpmv_query_num) == 56 &&
              offsetof(ORVO_VISION_METADATA_INFO, embed_dim) == 60 &&
              offsetof(ORVO_VISION_METADATA_INFO, has_class_embed) == 64 &&
              offsetof(ORVO_VISION_METADATA_INFO, nx) == 68 && offsetof(ORVO_VISION_METADATA_INFO, ny) == 72);

// The context is not standard-layout (it holds vectors), but its offsets are
// the SDK's ABI on this compiler, so they are pinned all the same.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
static_assert(sizeof(_qubix2_imgenc_context) == 176);
static_assert(offsetof(_qubix2_imgenc_context, io_num) == 8 && offsetof(_qubix2_imgenc_context, input_attrs) == 16 &&
              offsetof(_qubix2_imgenc_context, output_attrs) == 40 &&
              offsetof(_qubix2_imgenc_context, model_channel) == 64 &&
              offsetof(_qubix2_imgenc_context, model_width) == 68 &&
              offsetof(_qubix2_imgenc_context, model_height) == 72 &&
              offsetof(_qubix2_imgenc_context, model_image_token) == 76 &&
              offsetof(_qubix2_imgenc_context, model_embed_size) == 80 &&
              offsetof(_qubix2_imgenc_context, has_vision_metadata) == 84 &&
              offsetof(_qubix2_imgenc_context, vision_metadata) == 88 &&
              offsetof(_qubix2_imgenc_context, projector) == 168);
#pragma GCC diagnostic pop
