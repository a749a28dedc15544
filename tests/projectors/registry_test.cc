/*
 * Tests get_projector, which builds a projector from an SDK projector type name and a JSON
 * metadata object. Each of the four names listed by projector_types maps to one family class, and
 * a name must match exactly. Metadata fields override the family defaults where present and
 * non-zero. When only image_size is given, the model size follows it. Metadata of the wrong shape
 * or type is refused with TypeError or ValueError.
 */
#include "projectors/registry.h"

#include <array>
#include <string>
#include <typeinfo>
#include <vector>

#include <gtest/gtest.h>

#include "core/errors.h"
#include "projectors/deepstack.h"
#include "projectors/patchmerge.h"
#include "projectors/tiles.h"
#include "projectors/winmerge.h"

namespace tavllm::projectors {
namespace {

template <typename P>
bool is(const BaseProjector& p) {
  // Compares the dynamic type exactly, so a WinmergeProjector does not pass as a
  // PatchmergeProjector even though it converts to one.
  return typeid(p) == typeid(P);
}

TEST(GetProjector, MapsEachSdkProjectorTypeToItsFamily) {
  EXPECT_EQ(projector_types(), (std::vector<std::string>{"qwen2vl_merger", "qwen2.5vl_merger",
                                                         "qwen3vl_merger", "internvl"}));
  EXPECT_TRUE(is<PatchmergeProjector>(*get_projector("qwen2vl_merger", Json::object())));
  EXPECT_TRUE(is<WinmergeProjector>(*get_projector("qwen2.5vl_merger", Json::object())));
  EXPECT_TRUE(is<DeepstackProjector>(*get_projector("qwen3vl_merger", Json::object())));
  EXPECT_TRUE(is<TilesProjector>(*get_projector("internvl", Json::object())));
}

TEST(GetProjector, RefusesUnknownTypes) {
  // Case, a trailing space and the empty name all fail, so matching is exact.
  for (const char* type : {"", "QWEN2VL_MERGER", "qwen2vl_merger ", "llava"}) {
    SCOPED_TRACE(type);
    EXPECT_THROW(get_projector(type, Json::object()), ValueError);
  }
}

TEST(GetProjector, TakesGeometryAndStatisticsFromTheVisionMetadata) {
  // The 15-key map the binding reports.
  const Json metadata = {{"projector_type", "qwen2.5vl_merger"},
                         {"patch_size", 16},
                         {"proj_scale_factor", 0},
                         {"image_mean", {0.1, 0.2, 0.3}},
                         {"image_std", {0.4, 0.5, 0.6}},
                         {"spatial_merge_size", 4},
                         {"image_size", 512},
                         {"n_wa_pattern", 8},
                         {"embed_dim", 1280},
                         {"has_class_embed", 0},
                         {"nx", 0},
                         {"ny", 0},
                         {"image_fmt", 0},
                         {"model_width", 640},
                         {"model_height", 480}};
  const auto projector = get_projector("qwen2.5vl_merger", metadata);
  const ProjectorConfig& c = projector->config();
  EXPECT_EQ(c.image_size, 512);
  EXPECT_EQ(c.patch_size, 16);
  EXPECT_EQ(c.spatial_merge_size, 4);
  EXPECT_EQ(c.model_width, 640);
  EXPECT_EQ(c.model_height, 480);
  EXPECT_EQ(c.image_mean, (std::array<float, 3>{0.1f, 0.2f, 0.3f}));
  EXPECT_EQ(c.image_std, (std::array<float, 3>{0.4f, 0.5f, 0.6f}));
  EXPECT_EQ(c.image_fmt, 0);
  // The metadata's sizes are used: 512 / 16 = 32, then 32 / 4 = 8, and 8 * 8 gives 64 tokens.
  EXPECT_EQ(projector->n_image_tokens(), 64);  // (512 / 16) / 4 = 8
  // image_fmt 0 with a 640x480 model gives a channel-last 480 x 640 x 3 tensor, whatever the input
  // size.
  EXPECT_EQ(projector->preprocess(RgbImage(10, 10)).shape, (std::vector<size_t>{480, 640, 3}));
}

TEST(GetProjector, FamilyDefaultsFillWhatTheMetadataLacks) {
  // Empty when the type came from model.json; zeros are fields the SDK left unset.
  for (const Json& metadata : {Json::object(), Json{{"patch_size", 0}, {"model_width", 0}}}) {
    SCOPED_TRACE(dump_json(metadata));
    const auto qwen2 = get_projector("qwen2vl_merger", metadata);
    EXPECT_EQ(qwen2->image_size(), 448);
    EXPECT_EQ(qwen2->patch_size(), 14);
    EXPECT_EQ(qwen2->n_image_tokens(), 256);
    EXPECT_EQ(qwen2->preprocess(RgbImage(5, 5)).shape, (std::vector<size_t>{3, 448, 448}));
    EXPECT_EQ(get_projector("qwen3vl_merger", metadata)->patch_size(), 16);
    EXPECT_EQ(get_projector("internvl", metadata)->n_image_tokens(), 1024);
  }
  // The model size follows a reported image_size when not reported itself.
  const auto p = get_projector("internvl", {{"image_size", 336}});
  EXPECT_EQ(p->model_width(), 336);
  EXPECT_EQ(p->model_height(), 336);
}

TEST(GetProjector, RefusesMalformedMetadata) {
  // The metadata must be an object, and image_size a number, not a string.
  EXPECT_THROW(get_projector("internvl", Json::array()), TypeError);
  EXPECT_THROW(get_projector("internvl", {{"image_size", "448"}}), TypeError);
  // image_mean needs three values, and image_std must be a list, not a single number.
  EXPECT_THROW(get_projector("internvl", {{"image_mean", {0.5, 0.5}}}), ValueError);
  EXPECT_THROW(get_projector("internvl", {{"image_std", 0.5}}), TypeError);
}

}  // namespace
}  // namespace tavllm::projectors
