/*
 * Checks the image pipeline for vision models. resize_bilinear is a separable triangle-filter
 * resampler for 8-bit RGB. preprocess_vlm_image pads an image to a grey square, resamples it to a
 * side that the patch and merge settings divide, and normalises it into a channel-first float
 * tensor. The resampler tests compare against exact values and against a double-precision
 * reference built from the filter definition, and they probe the paths for row remainders and the
 * last row. The preprocessing tests cover target size, padding placement, normalisation, config
 * errors and the debug log line.
 */
#include "promptcraft/vlm_preprocess.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/errors.h"
#include "core/log.h"
#include "promptcraft/image_resize.h"

namespace tavllm::promptcraft {
namespace {

// Every byte comes from a seeded Mersenne Twister, so each run sees the same image.
RgbImage random_image(size_t h, size_t w, uint32_t seed) {
  RgbImage image(h, w);
  std::mt19937 gen(seed);
  for (auto& v : image.data) v = static_cast<uint8_t>(gen() & 0xff);
  return image;
}

// Data is interleaved R, G, B per pixel, row after row, so pixel i starts at byte 3i.
RgbImage constant_image(size_t h, size_t w, uint8_t r, uint8_t g, uint8_t b) {
  RgbImage image(h, w);
  for (size_t i = 0; i < h * w; ++i) {
    image.data[i * 3 + 0] = r;
    image.data[i * 3 + 1] = g;
    image.data[i * 3 + 2] = b;
  }
  return image;
}

// ---------------------------------------------------------------------------
// The resampler

TEST(ResizeBilinear, EqualSizeIsTheIdentity) {
  const RgbImage image = random_image(37, 23, 1);
  // Arguments run width then height, the reverse of the RgbImage constructor.
  EXPECT_EQ(resize_bilinear(image, 23, 37), image);
}

TEST(ResizeBilinear, ConstantImageStaysConstantAtAnySize) {
  struct Case {
    size_t in_h, in_w, out_h, out_w;
  };
  const Case cases[] = {
      {.in_h = 1080, .in_w = 1920, .out_h = 252, .out_w = 448},  // shrink both
      {.in_h = 7, .in_w = 5, .out_h = 31, .out_w = 29},          // enlarge both, odd
      {.in_h = 13, .in_w = 100, .out_h = 13, .out_w = 3},        // one axis only
      {.in_h = 99, .in_w = 1, .out_h = 10, .out_w = 17},         // from one column
      {.in_h = 5, .in_w = 9, .out_h = 1, .out_w = 1},            // to one pixel
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.in_w) + "x" + std::to_string(c.in_h) + " -> " +
                 std::to_string(c.out_w) + "x" + std::to_string(c.out_h));
    // Exact equality is required, so each output pixel's weights must sum to one with no rounding
    // drift.
    const RgbImage out = resize_bilinear(constant_image(c.in_h, c.in_w, 0, 127, 255), c.out_w, c.out_h);
    EXPECT_EQ(out, constant_image(c.out_h, c.out_w, 0, 127, 255));
  }
}

TEST(ResizeBilinear, ShrinkingAveragesEverySourcePixel) {
  // 2x2 -> 1x1 is the plain mean per channel.
  RgbImage square(2, 2);
  // Red 10, 20, 30 and 40 average to 25, and green 0, 0, 100 and 100 give 50. Blue 255, 255, 0 and
  // 0 give 127.5, which comes out as 128.
  square.data = {10, 0, 255, 20, 0, 255, 30, 100, 0, 40, 100, 0};
  EXPECT_EQ(resize_bilinear(square, 1, 1).data, (std::vector<uint8_t>{25, 50, 128}));

  // One-pixel stripes shrunk by 4 come out grey everywhere: every source
  // pixel contributes, where a nearest-pixel pick would give 0 or 255.
  RgbImage stripes(8, 16);
  for (size_t y = 0; y < 8; ++y)
    for (size_t x = 0; x < 16; ++x)
      for (size_t c = 0; c < 3; ++c) stripes.at(y, x, c) = x % 2 ? 255 : 0;
  // Every output must land between 96 and 160, well away from both 0 and 255.
  for (uint8_t v : resize_bilinear(stripes, 4, 2).data) {
    EXPECT_GT(v, 96);
    EXPECT_LT(v, 160);
  }
}

TEST(ResizeBilinear, IsSymmetricAndMonotoneAtOddSizes) {
  // A horizontal ramp keeps its order and its mirror symmetry at odd sizes,
  // which catches half-pixel offsets in the filter windows.
  RgbImage ramp(3, 11);
  for (size_t y = 0; y < 3; ++y)
    for (size_t x = 0; x < 11; ++x)
      for (size_t c = 0; c < 3; ++c) ramp.at(y, x, c) = static_cast<uint8_t>(x * 25);
  for (size_t out_w : {3u, 5u, 7u, 17u, 23u}) {
    SCOPED_TRACE(out_w);
    const RgbImage out = resize_bilinear(ramp, out_w, 5);
    ASSERT_EQ(out.width, out_w);
    ASSERT_EQ(out.height, 5u);
    for (size_t x = 0; x < out_w; ++x) {
      const int left = out.at(2, x, 0);
      const int mirrored = out.at(2, out_w - 1 - x, 0);
      EXPECT_NEAR(left + mirrored, 250, 1);
      if (x > 0) {
        EXPECT_LE(out.at(2, x - 1, 0), out.at(2, x, 0));
      }
    }
  }
}

// Triangle-filter weights straight from the definition, in double precision:
// out[i] = sum_j w(j) in[j] / sum_j w(j), w(j) = tri((j + 0.5 - centre) / f),
// centre = (i + 0.5) * scale, f = max(scale, 1).
std::vector<std::vector<double>> reference_weights(size_t in, size_t out) {
  const double scale = static_cast<double>(in) / static_cast<double>(out);
  // The triangle widens to scale source pixels on each side when shrinking and stays one pixel
  // wide when enlarging. For example, 4 to 2 gives scale and f of 2. Output 0 is centred at 1.0,
  // so source pixels 0 to 3 get 0.75, 0.75, 0.25 and 0.
  const double f = std::max(scale, 1.0);
  std::vector<std::vector<double>> w(out, std::vector<double>(in));
  for (size_t i = 0; i < out; ++i) {
    const double centre = (i + 0.5) * scale;
    double total = 0;
    for (size_t j = 0; j < in; ++j) {
      const double d = std::fabs((j + 0.5 - centre) / f);
      w[i][j] = d < 1 ? 1 - d : 0;
      total += w[i][j];
    }
    // Dividing by the total makes the weights sum to one even where the window is cut off at an
    // edge. In the 4-to-2 example they become 3/7, 3/7 and 1/7.
    for (double& v : w[i]) v /= total;
  }
  return w;
}

TEST(ResizeBilinear, AgreesWithTheFilterDefinition) {
  // The two passes round to 8 bits in between, so one unit of difference is
  // allowed; misplaced windows or weights show up as much larger errors.
  const RgbImage image = random_image(37, 53, 8);
  struct Case {
    size_t out_w, out_h;
  };
  for (const Case c : {Case{.out_w = 11, .out_h = 8}, Case{.out_w = 120, .out_h = 91},
                       Case{.out_w = 20, .out_h = 60}, Case{.out_w = 53, .out_h = 5},
                       Case{.out_w = 1, .out_h = 1}}) {
    SCOPED_TRACE(std::to_string(c.out_w) + "x" + std::to_string(c.out_h));
    const RgbImage out = resize_bilinear(image, c.out_w, c.out_h);
    // The 2-D weight is the product of row and column weights, so the inner double loop applies
    // the whole separable filter with no rounding in between.
    const auto wy = reference_weights(37, c.out_h);
    const auto wx = reference_weights(53, c.out_w);
    for (size_t y = 0; y < c.out_h; ++y)
      for (size_t x = 0; x < c.out_w; ++x)
        for (size_t ch = 0; ch < 3; ++ch) {
          double v = 0;
          for (size_t i = 0; i < 37; ++i)
            for (size_t j = 0; j < 53; ++j) v += wy[y][i] * wx[x][j] * image.at(i, j, ch);
          ASSERT_NEAR(out.at(y, x, ch), v, 1.0) << y << "," << x << "," << ch;
        }
  }
}

TEST(ResizeBilinear, EveryByteOfARowIsComputedAlike) {
  // Rows are processed sixteen bytes at a time with a byte-wise remainder;
  // identical columns must stay identical across that seam.
  RgbImage bands(50, 7);  // 21 bytes per row
  // 21 bytes is one sixteen-byte block plus a five-byte remainder, so equal columns fall on both
  // sides of the seam.
  std::mt19937 gen(3);
  for (size_t y = 0; y < 50; ++y) {
    const uint8_t v[3] = {static_cast<uint8_t>(gen()), static_cast<uint8_t>(gen()),
                          static_cast<uint8_t>(gen())};
    for (size_t x = 0; x < 7; ++x)
      for (size_t c = 0; c < 3; ++c) bands.at(y, x, c) = v[c];
  }
  for (size_t out_h : {3u, 17u, 113u}) {
    SCOPED_TRACE(out_h);
    const RgbImage out = resize_bilinear(bands, 7, out_h);
    // Every input column is equal, so any output column that differs from column 0 was computed
    // differently.
    for (size_t y = 0; y < out_h; ++y)
      for (size_t x = 1; x < 7; ++x)
        for (size_t c = 0; c < 3; ++c) ASSERT_EQ(out.at(y, x, c), out.at(y, 0, c)) << y << "," << x;
  }
}

TEST(ResizeBilinear, EveryRowIsComputedAlike) {
  // The last row of a horizontal pass takes a different code path; identical
  // rows must stay identical.
  RgbImage columns(9, 61);
  std::mt19937 gen(4);
  for (size_t x = 0; x < 61; ++x)
    for (size_t c = 0; c < 3; ++c) {
      const uint8_t v = static_cast<uint8_t>(gen());
      for (size_t y = 0; y < 9; ++y) columns.at(y, x, c) = v;
    }
  for (size_t out_w : {1u, 14u, 29u, 200u}) {
    SCOPED_TRACE(out_w);
    // Widths of 1 and 200 cover both shrinking and enlarging on the horizontal pass.
    const RgbImage out = resize_bilinear(columns, out_w, 9);
    for (size_t y = 1; y < 9; ++y)
      for (size_t x = 0; x < out_w; ++x)
        for (size_t c = 0; c < 3; ++c) ASSERT_EQ(out.at(y, x, c), out.at(0, x, c)) << y << "," << x;
  }
}

TEST(ResizeBilinear, RefusesEmptySizes) {
  // A zero target width or height, or a source with zero height, throws ValueError.
  EXPECT_THROW(resize_bilinear(RgbImage(4, 4), 0, 4), ValueError);
  EXPECT_THROW(resize_bilinear(RgbImage(4, 4), 4, 0), ValueError);
  EXPECT_THROW(resize_bilinear(RgbImage(0, 4), 4, 4), ValueError);
}

// ---------------------------------------------------------------------------
// preprocess_vlm_image

constexpr float kGrey = (128.0f / 255.0f - 0.5f) / 0.5f;  // padding after default normalisation

// Reads a channel-first tensor of shape (C, H, W) at index (c*H + y)*W + x.
float at(const FloatTensor& t, size_t c, size_t y, size_t x) {
  return t.data[(c * t.shape[1] + y) * t.shape[2] + x];
}

TEST(PreprocessVlmImage, TargetSize) {
  struct Case {
    const char* name;
    size_t h, w;
    Json cfg;
    int64_t model_width = 0, model_height = 0;
    size_t out_h, out_w;
  };
  // For 700x1000 the square side is 1000, and the largest multiple of 32 not above it is 992.
  // Patch 14 with merge 2 makes a unit of 28, and 1000/28 gives 35 units, or 980. An image of
  // 20x12 rounds to zero units and is raised to one. Model sizes win only when both are nonzero.
  // The patch_size 0 in that case would otherwise throw, which proves cfg is not read.
  const Case cases[] = {
      {.name = "largest multiple of 32 below S", .h = 700, .w = 1000, .cfg = Json::object(),
       .out_h = 992, .out_w = 992},
      {.name = "exact multiple", .h = 448, .w = 448, .cfg = Json::object(), .out_h = 448,
       .out_w = 448},
      {.name = "never below one unit", .h = 20, .w = 12, .cfg = Json::object(), .out_h = 32,
       .out_w = 32},
      {.name = "patch 14, merge 2", .h = 1000, .w = 600,
       .cfg = {{"patch_size", 14}, {"merge_size", 2}}, .out_h = 980, .out_w = 980},
      {.name = "model size wins and is not read from cfg", .h = 300, .w = 500,
       .cfg = {{"patch_size", 0}, {"size", "ignored"}}, .model_width = 448, .model_height = 336,
       .out_h = 336, .out_w = 448},
      {.name = "only one model side given", .h = 700, .w = 1000, .cfg = Json::object(),
       .model_width = 448, .model_height = 0, .out_h = 992, .out_w = 992},
      {.name = "size map read but limits nothing", .h = 700, .w = 1000,
       .cfg = {{"size", {{"longest_edge", 64}}}}, .out_h = 992, .out_w = 992},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FloatTensor out =
        preprocess_vlm_image(random_image(c.h, c.w, 3), c.cfg, c.model_width, c.model_height);
    EXPECT_EQ(out.shape, (std::vector<size_t>{3, c.out_h, c.out_w}));
    EXPECT_EQ(out.data.size(), 3 * c.out_h * c.out_w);
  }
}

TEST(PreprocessVlmImage, CentresTheImageOnGrey) {
  // 448 is a multiple of 32, so the canvas is not resampled and every padding
  // row or column can be checked exactly. Odd margins put the extra line at
  // the bottom or right.
  struct Case {
    size_t h, w;
    size_t first_row, end_row, first_col, end_col;  // the image's rectangle
  };
  // A 300-row image on a 448 canvas leaves 148 rows, 74 above and 74 below. A 301-row image leaves
  // 147: 73 above and 74 below.
  const Case cases[] = {
      {.h = 300, .w = 448, .first_row = 74, .end_row = 374, .first_col = 0, .end_col = 448},
      {.h = 301, .w = 448, .first_row = 73, .end_row = 374, .first_col = 0, .end_col = 448},
      {.h = 448, .w = 301, .first_row = 0, .end_row = 448, .first_col = 73, .end_col = 374},
      {.h = 448, .w = 448, .first_row = 0, .end_row = 448, .first_col = 0, .end_col = 448},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    // Pure green normalises to -1 in channel 0 and to 1 in channel 1 through (v/255 - 0.5)/0.5.
    // Padding shows as kGrey in both channels.
    const FloatTensor out =
        preprocess_vlm_image(constant_image(c.h, c.w, 0, 255, 0), Json::object());
    ASSERT_EQ(out.shape, (std::vector<size_t>{3, 448, 448}));
    for (size_t y = 0; y < 448; ++y) {
      for (size_t x = 0; x < 448; ++x) {
        const bool inside = y >= c.first_row && y < c.end_row && x >= c.first_col && x < c.end_col;
        if (inside) {
          ASSERT_FLOAT_EQ(at(out, 0, y, x), -1.0f) << y << "," << x;
          ASSERT_FLOAT_EQ(at(out, 1, y, x), 1.0f) << y << "," << x;
        } else {
          ASSERT_FLOAT_EQ(at(out, 0, y, x), kGrey) << y << "," << x;
          ASSERT_FLOAT_EQ(at(out, 1, y, x), kGrey) << y << "," << x;
        }
      }
    }
  }
}

TEST(PreprocessVlmImage, MatchesThePaddedCanvasResampled) {
  // 100 wide, 61 tall: 19 grey rows above, 20 below, then 100 -> 96.
  const RgbImage image = random_image(61, 100, 7);
  // The third constructor argument fills the canvas with 128. The 39 spare rows split 19 above and
  // 20 below, and 100 becomes 3*32 = 96.
  RgbImage canvas(100, 100, 128);
  for (size_t y = 0; y < 61; ++y)
    for (size_t x = 0; x < 100; ++x)
      for (size_t c = 0; c < 3; ++c) canvas.at(19 + y, x, c) = image.at(y, x, c);
  // The canvas is resampled with the same function, so this test checks only padding and
  // normalisation, not filter accuracy.
  const RgbImage expected = resize_bilinear(canvas, 96, 96);

  const FloatTensor out = preprocess_vlm_image(image, Json::object());
  ASSERT_EQ(out.shape, (std::vector<size_t>{3, 96, 96}));
  for (size_t c = 0; c < 3; ++c)
    for (size_t y = 0; y < 96; ++y)
      for (size_t x = 0; x < 96; ++x)
        ASSERT_FLOAT_EQ(at(out, c, y, x), (expected.at(y, x, c) / 255.0f - 0.5f) / 0.5f);
}

TEST(PreprocessVlmImage, NormalisesChannelByChannel) {
  // White is 1.0 in every channel, which gives (1-0.4)/0.2 = 3, (1-0.5)/0.25 = 2 and (1-0.6)/0.5 =
  // 0.8.
  const Json cfg = {{"image_mean", {0.4, 0.5, 0.6}}, {"image_std", {0.2, 0.25, 0.5}}};
  const FloatTensor white = preprocess_vlm_image(constant_image(32, 32, 255, 255, 255), cfg);
  EXPECT_NEAR(at(white, 0, 5, 5), 3.0f, 1e-5);
  EXPECT_NEAR(at(white, 1, 5, 5), 2.0f, 1e-5);
  EXPECT_NEAR(at(white, 2, 5, 5), 0.8f, 1e-5);

  // With no mean or std given, both default to 0.5, so black maps to (0-0.5)/0.5 = -1.
  const FloatTensor black = preprocess_vlm_image(constant_image(32, 32, 0, 0, 0), Json::object());
  for (float v : black.data) ASSERT_EQ(v, -1.0f);
}

TEST(PreprocessVlmImage, RejectsMalformedConfiguration) {
  const RgbImage image = random_image(8, 8, 2);
  try {
    // A config that is not an object throws TypeError, and its message names preprocess_cfg.
    preprocess_vlm_image(image, Json::array());
    FAIL() << "expected TypeError";
  } catch (const TypeError& e) {
    EXPECT_THAT(e.what(), ::testing::HasSubstr("preprocess_cfg"));
  }
  // A non-number in image_mean is a TypeError. A short or scalar image_std is a ValueError, a zero
  // patch or merge size is an ArithmeticError, and a size that is not a map is a TypeError.
  EXPECT_THROW(preprocess_vlm_image(image, {{"image_mean", {0.5, "x", 0.5}}}), TypeError);
  EXPECT_THROW(preprocess_vlm_image(image, {{"image_std", {0.5}}}), ValueError);
  EXPECT_THROW(preprocess_vlm_image(image, {{"image_std", 0.5}}), ValueError);
  EXPECT_THROW(preprocess_vlm_image(image, {{"patch_size", 0}}), ArithmeticError);
  EXPECT_THROW(preprocess_vlm_image(image, {{"merge_size", 0}}), ArithmeticError);
  EXPECT_THROW(preprocess_vlm_image(image, {{"size", 5}}), TypeError);
}

TEST(PreprocessVlmImage, LogsShapeAndRange) {
  // 20 wide, 10 tall, white: grey margins (0.004) around white rows (1.000).
  log::Capture capture;
  // The 20x10 image is padded to 20x20 with 5 grey rows above and below, then raised to one 32
  // unit. Grey 128 normalises to about 0.0039, which the log shows with three decimals.
  preprocess_vlm_image(constant_image(10, 20, 255, 255, 255), Json::object());
  std::vector<std::string> lines;
  for (const auto& r : capture.records("promptcraft")) {
    // Only debug records from the promptcraft logger are kept, so other output cannot break the
    // exact match.
    if (r.level == spdlog::level::debug) lines.push_back(r.message);
  }
  EXPECT_THAT(lines, ::testing::ElementsAre(
                         "Preprocessed VLM image: shape=(3, 32, 32), range=[0.004, 1.000]"));
}

TEST(PreprocessVlmImage, LogsNanRangeWithoutSign) {
  // A zero deviation where the value meets the mean gives NaN (0 / 0).
  log::Capture capture;
  preprocess_vlm_image(constant_image(32, 32, 0, 0, 0),
                       {{"image_mean", {0.0, 0.5, 0.5}}, {"image_std", {0.0, 0.5, 0.5}}});
  std::vector<std::string> lines;
  for (const auto& r : capture.records("promptcraft")) {
    if (r.level == spdlog::level::debug) lines.push_back(r.message);
  }
  EXPECT_THAT(lines, ::testing::ElementsAre(
                         "Preprocessed VLM image: shape=(3, 32, 32), range=[nan, nan]"));
}

}  // namespace
}  // namespace tavllm::promptcraft
