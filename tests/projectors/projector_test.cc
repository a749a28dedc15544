/*
 * Tests the projectors' image geometry and preprocessing. Geometry means the token count and mrope
 * grid each family derives from image, patch and merge sizes. Preprocessing turns an RGB image
 * into a normalised float tensor. Patchmerge, and winmerge and deepstack checked through
 * PatchmergeProjector pointers, fit the image keeping its aspect ratio and centre it on padding.
 * Tiles stretches it to the model size. Expected pixels are rebuilt from
 * promptcraft::resize_bilinear and (v / 255 - mean) / std, and channel-first tensors are read
 * through chw().
 */
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/errors.h"
#include "projectors/deepstack.h"
#include "projectors/patchmerge.h"
#include "projectors/tiles.h"
#include "projectors/winmerge.h"
#include "promptcraft/image_resize.h"

namespace tavllm::projectors {
namespace {

// Sets only the three sizes that the token count and mrope grid are derived from.
ProjectorConfig geometry(int64_t image_size, int64_t patch_size, int64_t merge) {
  ProjectorConfig config;
  config.image_size = image_size;
  config.patch_size = patch_size;
  config.spatial_merge_size = merge;
  return config;
}

// Mean and std 0.5: red (255, 0, 0) becomes (1, -1, -1) and the 0.5 padding 0.
ProjectorConfig model(int64_t width, int64_t height, int image_fmt = 1) {
  ProjectorConfig config;
  config.model_width = width;
  config.model_height = height;
  config.image_mean = {0.5f, 0.5f, 0.5f};
  config.image_std = {0.5f, 0.5f, 0.5f};
  // image_fmt 1 gives a channel-first 3 x H x W tensor and 0 a channel-last H x W x 3 one, as the
  // layout test below checks.
  config.image_fmt = image_fmt;
  return config;
}

// Data is row-major with three bytes per pixel, and only the red byte of each pixel is set.
RgbImage red_image(size_t h, size_t w) {
  RgbImage image(h, w);
  for (size_t i = 0; i < h * w; ++i) image.data[i * 3] = 255;
  return image;
}

RgbImage random_image(size_t h, size_t w, uint32_t seed) {
  RgbImage image(h, w);
  std::mt19937 gen(seed);
  // Keeps the low byte of each 32-bit draw, so the same seed always gives the same image.
  for (auto& v : image.data) v = static_cast<uint8_t>(gen() & 0xff);
  return image;
}

float chw(const FloatTensor& t, size_t c, size_t y, size_t x) {
  // Index (c * H + y) * W + x. In a 3 x 448 x 448 tensor, c = 1, y = 2, x = 3 gives (448 + 2) *
  // 448 + 3 = 201603.
  return t.data[(c * t.shape[1] + y) * t.shape[2] + x];
}

// The grid is (image_size / patch_size) / merge, floored at each division, and the token count is
// its square. Tiles counts (image_size / patch_size) squared and has no mrope grid. For 448/14/2:
// 32 / 2 = 16 gives 256 tokens, and tiles gives 32 * 32 = 1024.
TEST(ProjectorGeometry, TokenCountAndMropeGrid) {
  struct Case {
    const char* name;
    ProjectorConfig config;
    int64_t patchmerge_tokens, patchmerge_grid, tiles_tokens;
  };
  const Case cases[] = {
      {.name = "448/14/2", .config = geometry(448, 14, 2), .patchmerge_tokens = 256,
       .patchmerge_grid = 16, .tiles_tokens = 1024},
      {.name = "divisions floor", .config = geometry(450, 14, 2), .patchmerge_tokens = 256,
       .patchmerge_grid = 16, .tiles_tokens = 1024},
      {.name = "qwen3 patches", .config = geometry(448, 16, 2), .patchmerge_tokens = 196,
       .patchmerge_grid = 14, .tiles_tokens = 784},
      {.name = "left to right: (500/14)/4 = 35/4", .config = geometry(500, 14, 4),
       .patchmerge_tokens = 64, .patchmerge_grid = 8, .tiles_tokens = 1225},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PatchmergeProjector patchmerge(c.config);
    const WinmergeProjector winmerge(c.config);
    const DeepstackProjector deepstack(c.config);
    // Winmerge and deepstack convert to PatchmergeProjector pointers, so the same three calls
    // check every patch-merging family.
    for (const PatchmergeProjector* p :
         {&patchmerge, static_cast<const PatchmergeProjector*>(&winmerge),
          static_cast<const PatchmergeProjector*>(&deepstack)}) {
      EXPECT_EQ(p->n_image_tokens(), c.patchmerge_tokens);
      EXPECT_EQ(p->mrope_width(), c.patchmerge_grid);
      EXPECT_EQ(p->mrope_height(), c.patchmerge_grid);
    }
    const TilesProjector tiles(c.config);
    EXPECT_EQ(tiles.n_image_tokens(), c.tiles_tokens);
    EXPECT_EQ(tiles.mrope_width(), 0);
    EXPECT_EQ(tiles.mrope_height(), 0);
  }
}

// A zero patch or merge size throws only when a count is read, not at construction. Tiles still
// reports 0 for both mrope sizes.
TEST(ProjectorGeometry, ZeroSizesFailOnRead) {
  EXPECT_THROW(PatchmergeProjector(geometry(448, 0, 2)).n_image_tokens(), ArithmeticError);
  EXPECT_THROW(PatchmergeProjector(geometry(448, 14, 0)).mrope_width(), ArithmeticError);
  const TilesProjector tiles(geometry(448, 0, 2));
  EXPECT_THROW(tiles.n_image_tokens(), ArithmeticError);
  EXPECT_EQ(tiles.mrope_width(), 0);
  EXPECT_EQ(tiles.mrope_height(), 0);
}

// Checks that `out` (3 x H x W) holds the red image inside the rectangle and
// the normalised padding (0) everywhere else.
void expect_red_rectangle(const FloatTensor& out, size_t top, size_t bottom, size_t left,
                          size_t right) {
  for (size_t y = 0; y < out.shape[1]; ++y) {
    for (size_t x = 0; x < out.shape[2]; ++x) {
      // The rectangle is half-open: rows top to bottom - 1 and columns left to right - 1.
      const bool inside = y >= top && y < bottom && x >= left && x < right;
      ASSERT_FLOAT_EQ(chw(out, 0, y, x), inside ? 1.0f : 0.0f) << "at " << y << "," << x;
      ASSERT_FLOAT_EQ(chw(out, 1, y, x), inside ? -1.0f : 0.0f) << "at " << y << "," << x;
      ASSERT_FLOAT_EQ(chw(out, 2, y, x), inside ? -1.0f : 0.0f) << "at " << y << "," << x;
    }
  }
}

// The image is scaled to fit both model sizes and centred, with offsets (model - size) / 2 rounded
// down. For 1000x500 the fit is 448x224, so the top is (448 - 224) / 2 = 112. For 55x40 the height
// is 325, giving (448 - 325) / 2 = 61, and the width comes out at 447.
TEST(PatchmergePreprocess, FitsKeepingTheAspectRatioAndCentresOnPadding) {
  struct Case {
    const char* name;
    int64_t model_w, model_h;
    size_t image_w, image_h;
    size_t top, bottom, left, right;  // the resized image inside the output
  };
  const Case cases[] = {
      {.name = "wide 1000x500 -> 448x224", .model_w = 448, .model_h = 448, .image_w = 1000,
       .image_h = 500, .top = 112, .bottom = 336, .left = 0, .right = 448},
      {.name = "tall 500x1000 -> 224x448", .model_w = 448, .model_h = 448, .image_w = 500,
       .image_h = 1000, .top = 0, .bottom = 448, .left = 112, .right = 336},
      {.name = "small 100x50 enlarged to 448x224", .model_w = 448, .model_h = 448,
       .image_w = 100, .image_h = 50, .top = 112, .bottom = 336, .left = 0, .right = 448},
      {.name = "55x40 -> 447x325, one column short", .model_w = 448, .model_h = 448,
       .image_w = 55, .image_h = 40, .top = 61, .bottom = 386, .left = 0, .right = 447},
      {.name = "square, no padding", .model_w = 448, .model_h = 448, .image_w = 448,
       .image_h = 448, .top = 0, .bottom = 448, .left = 0, .right = 448},
      {.name = "640x480 model, no padding", .model_w = 640, .model_h = 480, .image_w = 640,
       .image_h = 480, .top = 0, .bottom = 480, .left = 0, .right = 640},
      {.name = "square image into a 640x480 model", .model_w = 640, .model_h = 480,
       .image_w = 100, .image_h = 100, .top = 0, .bottom = 480, .left = 80, .right = 560},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FloatTensor out =
        PatchmergeProjector(model(c.model_w, c.model_h)).preprocess(red_image(c.image_h, c.image_w));
    ASSERT_EQ(out.shape, (std::vector<size_t>{3, static_cast<size_t>(c.model_h),
                                              static_cast<size_t>(c.model_w)}));
    expect_red_rectangle(out, c.top, c.bottom, c.left, c.right);
  }
}

// Rows 112 to 335 must hold the 448x224 bilinear resize, normalised per channel, and every other
// row holds (0.5 - mean) / std.
TEST(PatchmergePreprocess, InsideTheRectangleIsTheBilinearResize) {
  ProjectorConfig config = model(448, 448);
  config.image_mean = {0.48145466f, 0.4578275f, 0.40821073f};
  config.image_std = {0.26862954f, 0.26130258f, 0.27577711f};
  const RgbImage image = random_image(500, 1000, 11);
  const RgbImage resized = promptcraft::resize_bilinear(image, 448, 224);
  const FloatTensor out = PatchmergeProjector(config).preprocess(image);
  for (size_t c = 0; c < 3; ++c) {
    const float pad = (0.5f - config.image_mean[c]) / config.image_std[c];
    for (size_t y = 0; y < 448; ++y) {
      for (size_t x = 0; x < 448; ++x) {
        const float expected =
            (y >= 112 && y < 336)
                ? (resized.at(y - 112, x, c) / 255.0f - config.image_mean[c]) / config.image_std[c]
                : pad;
        ASSERT_FLOAT_EQ(chw(out, c, y, x), expected) << c << " " << y << "," << x;
      }
    }
  }
}

// Both layouts hold the same values: channel-last index (y * 63 + x) * 3 + c must equal
// channel-first (c, y, x).
TEST(PatchmergePreprocess, ChannelsLastWhenTheEncoderAsksForIt) {
  // 63 x 47 pixels: not a multiple of four, so the layout's remainder runs too.
  const RgbImage image = random_image(30, 50, 5);
  const FloatTensor first = PatchmergeProjector(model(63, 47, 1)).preprocess(image);
  const FloatTensor last = PatchmergeProjector(model(63, 47, 0)).preprocess(image);
  ASSERT_EQ(first.shape, (std::vector<size_t>{3, 47, 63}));
  ASSERT_EQ(last.shape, (std::vector<size_t>{47, 63, 3}));
  for (size_t c = 0; c < 3; ++c)
    for (size_t y = 0; y < 47; ++y)
      for (size_t x = 0; x < 63; ++x)
        ASSERT_EQ(last.data[(y * 63 + x) * 3 + c], chw(first, c, y, x)) << c << " " << y << "," << x;
}

// Winmerge and deepstack give a tensor equal to patchmerge's for the same config and image.
TEST(PatchmergePreprocess, DerivedProjectorsGiveTheSameResult) {
  ProjectorConfig config = model(448, 448);
  config.image_mean = {0.1f, 0.2f, 0.3f};
  const RgbImage image = random_image(77, 131, 9);
  const FloatTensor expected = PatchmergeProjector(config).preprocess(image);
  EXPECT_EQ(WinmergeProjector(config).preprocess(image), expected);
  EXPECT_EQ(DeepstackProjector(config).preprocess(image), expected);
}

// A 4x4480 image fits at height 4 * 448 / 4480 = 0.4, which truncates to 0 and raises ValueError.
// An image with a zero side raises ArithmeticError instead.
TEST(PatchmergePreprocess, RefusesImagesThatCannotBeFitted) {
  const PatchmergeProjector projector(model(448, 448));
  EXPECT_THROW(projector.preprocess(red_image(4, 4480)), ValueError);  // height truncates to 0
  EXPECT_THROW(projector.preprocess(red_image(4480, 4)), ValueError);
  EXPECT_THROW(projector.preprocess(RgbImage(0, 10)), ArithmeticError);
  EXPECT_THROW(projector.preprocess(RgbImage(10, 0)), ArithmeticError);
}

// Every pixel of the output must be red whatever the aspect ratio, since tiles never pads.
TEST(TilesPreprocess, StretchesToTheModelSizeWithoutPadding) {
  struct Case {
    const char* name;
    int64_t model_w, model_h;
    size_t image_w, image_h;
  };
  const Case cases[] = {
      {.name = "wide squeezed", .model_w = 448, .model_h = 448, .image_w = 1000, .image_h = 500},
      {.name = "tall squeezed", .model_w = 448, .model_h = 448, .image_w = 500, .image_h = 1000},
      {.name = "small enlarged", .model_w = 448, .model_h = 448, .image_w = 100, .image_h = 50},
      {.name = "same size", .model_w = 448, .model_h = 448, .image_w = 448, .image_h = 448},
      {.name = "640x480 model", .model_w = 640, .model_h = 480, .image_w = 300, .image_h = 700},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FloatTensor out =
        TilesProjector(model(c.model_w, c.model_h)).preprocess(red_image(c.image_h, c.image_w));
    ASSERT_EQ(out.shape, (std::vector<size_t>{3, static_cast<size_t>(c.model_h),
                                              static_cast<size_t>(c.model_w)}));
    expect_red_rectangle(out, 0, out.shape[1], 0, out.shape[2]);
  }
}

// Each value is the bilinear resize to 40x30, normalised with that channel's mean and std, in
// channel-first layout.
TEST(TilesPreprocess, IsTheNormalisedResizeInEncoderLayout) {
  ProjectorConfig config = model(40, 30);
  config.image_mean = {0.485f, 0.456f, 0.406f};
  config.image_std = {0.229f, 0.224f, 0.225f};
  const RgbImage image = random_image(50, 70, 4);
  const RgbImage resized = promptcraft::resize_bilinear(image, 40, 30);
  const FloatTensor out = TilesProjector(config).preprocess(image);
  ASSERT_EQ(out.shape, (std::vector<size_t>{3, 30, 40}));
  for (size_t c = 0; c < 3; ++c)
    for (size_t y = 0; y < 30; ++y)
      for (size_t x = 0; x < 40; ++x)
        ASSERT_FLOAT_EQ(chw(out, c, y, x), (resized.at(y, x, c) / 255.0f - config.image_mean[c]) /
                                               config.image_std[c]);
}

// Unlike patchmerge, tiles refuses an image with a zero side with ValueError, and a zero model
// width too.
TEST(TilesPreprocess, RefusesEmptySizes) {
  EXPECT_THROW(TilesProjector(model(0, 448)).preprocess(red_image(10, 10)), ValueError);
  EXPECT_THROW(TilesProjector(model(448, 448)).preprocess(RgbImage(0, 10)), ValueError);
}

}  // namespace
}  // namespace tavllm::projectors
