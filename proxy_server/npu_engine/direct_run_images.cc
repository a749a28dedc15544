// direct_run's image intake.
#include "core/log.h"
#include "npu_engine/direct_run_steps.h"
#include "npu_engine/messages.h"
#include "projectors/registry.h"
#include "promptcraft/image_intake.h"

namespace tavllm::npu_engine::detail {
namespace {

spdlog::logger& orvo() { return log::get("llm.orvo"); }

std::string text_entry(const Json& map, const char* key) {
  if (!map.is_object()) return "";
  const auto it = map.find(key);
  return (it != map.end() && it->is_string()) ? it->get<std::string>() : "";
}

}  // namespace

std::vector<FloatTensor> take_images(TavLlmModelRuntime& rt, const std::vector<ChatMessage>& messages,
                                     Json& template_vars) {
  std::vector<FloatTensor> preprocessed;
  // A model without a vision projector ignores the images, so they are not
  // fetched: a web image could hold the generation lock for its whole
  // time-out only to be dropped. The warning then goes by the image parts
  // the request holds rather than by the images that would have loaded.
  if (!promptcraft::has_image_parts(messages)) return preprocessed;
  if (rt.config->mmproj_path.empty()) {
    orvo().warn(messages::kImagesWithoutMmproj);
    return preprocessed;
  }
  if (!rt.client->mmproj_model()) return preprocessed;  // dropped without a line
  // All messages, earlier turns of a continuation included.
  const std::vector<RgbImage> images = promptcraft::extract_images_from_messages(messages);
  if (images.empty()) return preprocessed;

  const Json& vision_metadata = rt.client->vision_metadata();
  std::string projector_type = text_entry(vision_metadata, "projector_type");
  if (projector_type.empty()) projector_type = text_entry(rt.config->metadata, "projector_type");
  if (projector_type.empty()) {
    orvo().warn(messages::kNoProjectorType);
    return preprocessed;
  }
  const auto projector = projectors::get_projector(projector_type, vision_metadata);
  orvo().debug(fmt::runtime(messages::kUsingProjector), projector_type, projector->image_size(),
               projector->patch_size());
  for (const RgbImage& image : images) preprocessed.push_back(projector->preprocess(image));
  orvo().debug(fmt::runtime(messages::kPreprocessedImages), preprocessed.size());

  const std::pair<const char*, const std::string&> markers[] = {
      {"image_pad", rt.config->image_pad}, {"vision_start", rt.config->vision_start}, {"vision_end", rt.config->vision_end}};
  for (const auto& [name, value] : markers) {
    if (!template_vars.contains(name)) template_vars[name] = value;
  }
  return preprocessed;
}

}  // namespace tavllm::npu_engine::detail
