/*
 * Drives the image encoder's projectors on hand-built contexts. imgenc_make_projector picks a
 * projector by exact projector type, and its aux_inputs fills each input after the image according
 * to that input's name, type and size. Encoder keeps its inputs, int arrays and float arrays index
 * for index with the context's input attributes, so a test reads input j's data from ints[j] or
 * floats[j]. Refusals return -1, and some of them write one line that NativeLogTail captures.
 */
#include "tav_npu_bind/imgenc.h"

#include <cfloat>
#include <cstring>

#include <gtest/gtest.h>

#include "support/fake_sdk/native_log.h"

namespace {

using tavllm::testing::NativeLogTail;

// Value-initialised, so the name stays NUL-terminated after a strncpy of at most size - 1 bytes;
// size is n_elems four-byte elements unless a test overwrites it.
tavnn_tensor_attr attr(const char* name, tavnn_tensor_type type, uint32_t n_elems,
                       std::vector<uint32_t> dims = {}) {
  tavnn_tensor_attr a{};
  std::strncpy(a.name, name, sizeof a.name - 1);
  a.type = type;
  a.n_elems = n_elems;
  a.size = n_elems * 4;
  a.n_dims = static_cast<uint32_t>(dims.size());
  for (size_t i = 0; i < dims.size(); ++i) a.dims[i] = dims[i];
  return a;
}

// An encoder context with the given model size and inputs (input 0 the image).
struct Encoder {
  std::unique_ptr<_qubix2_imgenc_context> ctx = std::make_unique<_qubix2_imgenc_context>();
  std::vector<tavnn_input> inputs;
  std::vector<std::vector<int32_t>> ints;
  std::vector<std::vector<float>> floats;

  // Input 0 is always the image, and the aux attributes follow from index 1. The three per-input
  // arrays are sized to n_input so aux_inputs can write any of them by index.
  Encoder(int width, int height, std::vector<tavnn_tensor_attr> aux) {
    ctx->model_width = width;
    ctx->model_height = height;
    ctx->input_attrs.push_back(attr("pixel_values", TAVNN_TENSOR_FLOAT32, 3));
    for (auto& a : aux) ctx->input_attrs.push_back(a);
    ctx->io_num.n_input = static_cast<uint32_t>(ctx->input_attrs.size());
    inputs.resize(ctx->io_num.n_input);
    ints.resize(ctx->io_num.n_input);
    floats.resize(ctx->io_num.n_input);
  }
  // Sets the flag along with the values, so the projector takes its patch and merge sizes from
  // here rather than from the values the 448 test gets without them.
  void metadata(int patch, int merge) {
    ctx->has_vision_metadata = 1;
    ctx->vision_metadata.patch_size = patch;
    ctx->vision_metadata.spatial_merge_size = merge;
  }
  int run(const char* type) {
    ctx->projector = imgenc_make_projector(type, ctx);
    return ctx->projector->aux_inputs(inputs, ints, floats);
  }
};

TEST(ImgencFactory, ChoosesByExactProjectorType) {
  const struct {
    const char* type;
    const char* name;  // nullptr: no generator
    bool warns;
  } cases[] = {
      {"qwen2vl_merger", "qwen2", false}, {"qwen3vl_merger", "qwen2", false},
      {"qwen2.5vl_merger", "qwen2.5", false}, {"internvl", "internvl", false},
      {"Qwen2VL_Merger", nullptr, true}, {nullptr, nullptr, false},
  };
  std::unique_ptr<_qubix2_imgenc_context> ctx;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type ? c.type : "(null)");
    NativeLogTail tail;
    auto p = imgenc_make_projector(c.type, ctx);
    // Matching is exact. A change of case gives no projector and one WARN line, a null type gives
    // none silently, and qwen3vl shares the qwen2 generator.
    if (c.name == nullptr) {
      EXPECT_EQ(p, nullptr);
    } else {
      ASSERT_NE(p, nullptr);
      EXPECT_STREQ(p->name(), c.name);
    }
    const auto lines = tail.lines();
    if (c.warns) {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].tag, "WARN ");
      EXPECT_EQ(lines[0].message, std::string("Unknown projector_type: ") + c.type + "; using null projector");
    } else {
      EXPECT_TRUE(lines.empty());
    }
  }
  // The class tree carries run-time type information.
  auto p = imgenc_make_projector("qwen2.5vl_merger", ctx);
  // qwen2.5 is served by a subclass of Qwen2Projector, which dynamic_cast can confirm only when
  // the classes carry run-time type information.
  EXPECT_NE(dynamic_cast<Qwen2Projector*>(p.get()), nullptr);
}

TEST(ImgencQwen25, DefaultGeometryOf448) {
  // The counts below fit patch 14, merge 2 and 112-pixel windows. That gives 448 / 14 / 2 = 16
  // merged units a side (256 in all), windows of 4 by 4 units, and 4 patches per unit, so 1024
  // patches and a 1024 by 1024 mask.
  Encoder e(448, 448, {});
  auto p = std::make_unique<Qwen25Projector>(e.ctx);
  std::vector<int32_t> inv, idx;
  std::vector<float> mask;
  ASSERT_EQ(p->generate_window_inputs(inv, idx, mask), 0);
  ASSERT_EQ(idx.size(), 256u);
  ASSERT_EQ(inv.size(), 256u);
  ASSERT_EQ(mask.size(), 1024u * 1024u);
  // inv lists raster unit numbers in window order, so window 0 is columns 0-3 of rows 0-3 of the
  // 16-wide grid. idx goes the other way: idx[16] = 4 puts raster unit 16, the start of row 1, at
  // window position 4, and the loop checks that the two are inverse permutations.
  EXPECT_EQ(std::vector<int32_t>(inv.begin(), inv.begin() + 16),
            (std::vector<int32_t>{0, 1, 2, 3, 16, 17, 18, 19, 32, 33, 34, 35, 48, 49, 50, 51}));
  EXPECT_EQ(idx[16], 4);
  for (size_t m = 0; m < idx.size(); ++m) EXPECT_EQ(inv[idx[m]], static_cast<int32_t>(m));
  // Rows 0, 31 and 63 all lie in window 0, whose 16 units of 4 patches cover columns 0-63. There
  // the mask is 0, and everywhere else it is -FLT_MAX.
  for (size_t row : {0u, 31u, 63u}) {
    for (size_t col = 0; col < 1024; ++col) {
      ASSERT_EQ(mask[row * 1024 + col], col < 64 ? 0.0f : -FLT_MAX) << row << "," << col;
    }
  }
  // Row 64 opens the second window: columns 64..127.
  EXPECT_EQ(mask[64 * 1024 + 63], -FLT_MAX);
  EXPECT_EQ(mask[64 * 1024 + 64], 0.0f);
  std::vector<int32_t> positions;
  p->fill_window_positions(idx, positions);
  // Plane 0 (from offset 0) and plane 1 (from 1024) give each patch's row and column, laid out in
  // the window order that idx sets.
  ASSERT_EQ(positions.size(), 4u * 1024u);
  // The first block of the walk stays first in window order.
  EXPECT_EQ(std::vector<int32_t>(positions.begin(), positions.begin() + 4), (std::vector<int32_t>{0, 0, 1, 1}));
  EXPECT_EQ(std::vector<int32_t>(positions.begin() + 1024, positions.begin() + 1028),
            (std::vector<int32_t>{0, 1, 0, 1}));
  // Block (0, 2) (raster merged index 1) is the second unit of window 0.
  EXPECT_EQ(positions[4], 0);
  EXPECT_EQ(positions[1024 + 4], 2);
}

TEST(ImgencQwen25, WindowSizeFollowsPatchAndMerge) {
  // Patch 16, merge 2: windows of (112 / 16) / 2 = 3 merged units; a merged
  // grid of 14 (448 / 16 / 2) cuts the last window of each row to 2.
  Encoder e(448, 448, {});
  e.metadata(16, 2);
  auto p = std::make_unique<Qwen25Projector>(e.ctx);
  std::vector<int32_t> inv, idx;
  std::vector<float> mask;
  ASSERT_EQ(p->generate_window_inputs(inv, idx, mask), 0);
  // The grid is 14 merged units a side, 196 in all. Windows 0-3 of the first row hold 3 by 3 = 9
  // units each, so window 4 starts at entry 36 and holds 3 rows of 2.
  ASSERT_EQ(idx.size(), 196u);
  EXPECT_EQ(std::vector<int32_t>(inv.begin(), inv.begin() + 9),
            (std::vector<int32_t>{0, 1, 2, 14, 15, 16, 28, 29, 30}));
  // Window 4 of the first row spans columns 12 and 13 only.
  EXPECT_EQ(std::vector<int32_t>(inv.begin() + 36, inv.begin() + 42),
            (std::vector<int32_t>{12, 13, 26, 27, 40, 41}));
}

TEST(ImgencQwen25, AuxInputsByName) {
  Encoder e(448, 448,
            {attr("window_idx", TAVNN_TENSOR_INT32, 256), attr("inv_window_idx", TAVNN_TENSOR_INT32, 256),
             attr("position_ids", TAVNN_TENSOR_INT32, 4096), attr("window_mask", TAVNN_TENSOR_FLOAT32, 1024 * 1024),
             attr("extra", TAVNN_TENSOR_INT32, 8)});
  // Each aux input is recognised by name. window_idx takes idx, inv_window_idx takes inv,
  // position_ids takes the positions, window_mask takes the float mask, and the unknown INT32
  // input gets zeros; the values match the 448 test (idx[16] = 4, inv[4] = 16).
  ASSERT_EQ(e.run("qwen2.5vl_merger"), 0);
  for (uint32_t j = 1; j < 6; ++j) {
    // Each filled input records its own index and the attribute's byte size, and its buf points at
    // the array of the same index.
    EXPECT_EQ(e.inputs[j].index, j);
    EXPECT_EQ(e.inputs[j].size, e.ctx->input_attrs[j].size);
  }
  EXPECT_EQ(e.inputs[1].buf, e.ints[1].data());
  EXPECT_EQ(e.ints[1][16], 4);
  EXPECT_EQ(e.ints[2][4], 16);
  EXPECT_EQ(e.ints[3].size(), 4096u);
  EXPECT_EQ(e.inputs[4].buf, e.floats[4].data());
  EXPECT_EQ(e.floats[4].size(), 1024u * 1024u);
  EXPECT_EQ(e.ints[5], std::vector<int32_t>(8, 0));
}

TEST(ImgencQwen25, FailuresAndTheirLines) {
  const struct {
    const char* name;
    int width;
    tavnn_tensor_attr input;
    const char* error;  // nullptr: -1 without a line
  } cases[] = {
      {"width not a multiple of the patch", 440, attr("position_ids", TAVNN_TENSOR_INT32, 4096), nullptr},
      {"index of the wrong length", 448, attr("window_idx", TAVNN_TENSOR_INT32, 255), nullptr},
      {"mask of the wrong length", 448, attr("window_mask", TAVNN_TENSOR_FLOAT32, 7), nullptr},
      {"INT32 without elements", 448, attr("position_ids", TAVNN_TENSOR_INT32, 0),
       "unsupported auxiliary input: index=1, name=position_ids"},
      {"an INT8 input", 448, attr("ids", TAVNN_TENSOR_INT8, 4), "unsupported auxiliary input: index=1, name=ids"},
      {"FP32 that is not the mask", 448, attr("scale", TAVNN_TENSOR_FLOAT32, 4),
       "unsupported FP32 auxiliary input: index=1, name=scale"},
  };
  // Some cases refuse with no line: 440 is not a multiple of patch 14, and a window index or mask
  // has a length the geometry does not give. Others refuse with a line: INT32 with no elements,
  // any INT8 input, and FP32 other than window_mask.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Encoder e(c.width, 448, {c.input});
    NativeLogTail tail;
    EXPECT_EQ(e.run("qwen2.5vl_merger"), -1);
    const auto lines = tail.lines();
    if (c.error == nullptr) {
      EXPECT_TRUE(lines.empty());
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].tag, "ERROR");
      EXPECT_EQ(lines[0].message, c.error);
    }
  }
}

TEST(ImgencQwen2, PositionsOfTheMergeBlockWalk) {
  Encoder e(448, 448, {attr("positions", TAVNN_TENSOR_INT32, 4096, {1024, 4}),
                       attr("position_ids", TAVNN_TENSOR_INT32, 4000, {1000, 4}),
                       attr("mask_like", TAVNN_TENSOR_INT32, 6)});
  // The 4096-value input gets four planes of 1024, with the third plane repeating the first. The
  // 4000-value and 6-value inputs get zeros.
  ASSERT_EQ(e.run("qwen2vl_merger"), 0);
  const auto& pos = e.ints[1];
  ASSERT_EQ(pos.size(), 4096u);
  EXPECT_EQ(std::vector<int32_t>(pos.begin(), pos.begin() + 4), (std::vector<int32_t>{0, 0, 1, 1}));
  EXPECT_EQ(std::vector<int32_t>(pos.begin() + 1024, pos.begin() + 1028), (std::vector<int32_t>{0, 1, 0, 1}));
  EXPECT_EQ(std::vector<int32_t>(pos.begin() + 2048, pos.begin() + 2052), (std::vector<int32_t>{0, 0, 1, 1}));
  EXPECT_EQ(pos[4], 0);         // the next block: row 0, column 2
  EXPECT_EQ(pos[1024 + 4], 2);
  EXPECT_EQ(e.ints[2], std::vector<int32_t>(4000, 0));  // not a square: zeros
  EXPECT_EQ(e.ints[3], std::vector<int32_t>(6, 0));
}

TEST(ImgencQwen2, RefusesFloatInputsNamingTheType) {
  Encoder e(448, 448, {attr("pos", TAVNN_TENSOR_FLOAT32, 16)});
  NativeLogTail tail;
  // qwen3vl uses the same Qwen2 projector, which refuses an FP32 aux input and names its type in
  // the one line it writes.
  EXPECT_EQ(e.run("qwen3vl_merger"), -1);
  const auto lines = tail.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message, "unsupported auxiliary input: index=1, name=pos, type=FP32");
}

TEST(ImgencTiles, ZerosForAnyInputs) {
  // internvl fills every aux input with int32 zeros, even the FP32 and INT8 ones, so input 2's buf
  // is an int array too.
  Encoder e(448, 448, {attr("a", TAVNN_TENSOR_FLOAT32, 5), attr("b", TAVNN_TENSOR_INT8, 3)});
  ASSERT_EQ(e.run("internvl"), 0);
  EXPECT_EQ(e.ints[1], std::vector<int32_t>(5, 0));
  EXPECT_EQ(e.inputs[2].buf, e.ints[2].data());
}

// Every filled buffer covers the bytes the SDK reads (size), whatever the
// element count says; arrays shorter than n_input are refused untouched.
TEST(ImgencBuffers, CoverTheDeclaredSizeAndRefuseShortArrays) {
  auto big = attr("position_ids", TAVNN_TENSOR_INT32, 4000, {1000, 4});
  big.size = 4000 * 4 + 10;  // a stride the SDK reads past n_elems
  // 16,010 bytes divided by 4 gives 4002.5, which rounds up to 4003 int32 values; the last of them
  // is zero.
  for (const char* type : {"qwen2vl_merger", "internvl"}) {
    SCOPED_TRACE(type);
    Encoder e(448, 448, {big});
    ASSERT_EQ(e.run(type), 0);
    EXPECT_EQ(e.ints[1].size(), 4003u);
    EXPECT_EQ(e.ints[1].back(), 0);
  }
  // Qwen2.5 positions are 4 * 1024 values even when the model declares more.
  auto wide = attr("position_ids", TAVNN_TENSOR_INT32, 4096);
  // The buffer still covers all 20,000 bytes: 5000 int32 values.
  wide.size = 5000 * 4;
  Encoder e25(448, 448, {wide});
  ASSERT_EQ(e25.run("qwen2.5vl_merger"), 0);
  EXPECT_EQ(e25.ints[1].size(), 5000u);

  for (const char* type : {"qwen2vl_merger", "qwen2.5vl_merger", "internvl"}) {
    SCOPED_TRACE(type);
    Encoder e(448, 448, {attr("a", TAVNN_TENSOR_INT32, 4), attr("b", TAVNN_TENSOR_INT32, 4)});
    // The int arrays are one short of n_input = 3, so every projector refuses with one ERROR line
    // before writing input 1, whose buf stays null.
    e.ints.resize(2);
    NativeLogTail tail;
    EXPECT_EQ(e.run(type), -1);
    EXPECT_EQ(e.inputs[1].buf, nullptr);
    const auto lines = tail.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].tag, "ERROR");
  }
}

}  // namespace
