// Collection of the images of a chat request.
//
// Thread safety: no shared state; any thread may call at any time. Web and
// file images are obtained one after another on the calling thread, and every
// wait is bounded (ImageIntakeOptions), because callers hold a generation lock
// while this runs.
#pragma once

#include <chrono>
#include <cstddef>
#include <vector>

#include "core/image.h"
#include "core/types.h"

namespace tavllm::promptcraft {

struct ImageIntakeOptions {
  // Web images: limit on connecting and on each wait for data.
  std::chrono::milliseconds fetch_timeout{30'000};
  // Web images: bound on the whole download of one image.
  std::chrono::milliseconds fetch_deadline{60'000};
  // Largest encoded image accepted from the web or from a file.
  size_t max_bytes = size_t{32} << 20;
};

// Returns the images of all image parts of `messages`, decoded to RGB, in
// message order and, within a message, in part order. Nothing in `messages`
// changes.
//
// Only MessagePart records of type exactly "image_url" count. The URL comes
// from the part's image reference: the record's `url`, a map's "url" entry, or
// the text form of any other value; an empty URL is passed over silently.
//   "data:..."              base64 after the first comma (media type ignored)
//   "http://", "https://"   one GET; no redirects; status must be 2xx
//   "file://..."            the rest of the URL is the path, unchanged; only
//                           regular files are opened
// Any other URL, an image that cannot be obtained, and bytes that do not
// decode to an image (see decode_image) are logged at warning level on the
// "promptcraft" logger and passed over; the result keeps the other images.
// Logged URLs carry no user-info or query string. Never throws for a bad
// image.
std::vector<RgbImage> extract_images_from_messages(const std::vector<ChatMessage>& messages,
                                                   const ImageIntakeOptions& options = {});

// True when extract_images_from_messages would try to obtain at least one
// image: an image part with a non-empty URL. Fetches and decodes nothing, so
// a model that ignores images can tell without waiting on the network.
bool has_image_parts(const std::vector<ChatMessage>& messages);

}  // namespace tavllm::promptcraft
