/*
 * Gathers the images of chat messages. Each image_url part's URL comes from image_url_of, and its
 * prefix chooses a data, web or file loader; every loader ends in decode_image. A failure is
 * caught per part, logged on the "promptcraft" logger and skipped, so one bad image never stops
 * the others. has_image_parts applies the same part and URL filter but loads nothing. File reads
 * are capped at max_bytes by read_regular_file, and downloads are capped through the request's
 * max_bytes.
 */
#include "promptcraft/image_intake.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/encoding.h"
#include "core/errors.h"
#include "core/format.h"
#include "core/http_client.h"
#include "core/image.h"
#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "promptcraft/image_decode.h"
#include "promptcraft/image_messages.h"

namespace tavllm::promptcraft {
namespace {

// Characters of an unsupported URL shown in its warning.
constexpr size_t kSchemePreviewChars = 50;

spdlog::logger& logger() { return log::get("promptcraft"); }

// The URL of an image part's reference; "" when there is none.
std::string image_url_of(const MessagePart& part) {
  if (!part.image_url) return "";  // no field: an empty map, so no URL
  // A typed ImageUrl record gives its url field, or "" when that field is unset.
  if (const auto* record = std::get_if<ImageUrl>(&*part.image_url)) {
    return record->url.value_or("");
  }
  const Json& ref = std::get<Json>(*part.image_url);
  if (ref.is_object()) {
    auto it = ref.find("url");
    // A missing or null entry counts as no URL, so the part is skipped without a warning.
    if (it == ref.end() || it->is_null()) return "";
    // A url entry that is not text is shown as its text form, so it fails as
    // an unsupported scheme instead of being misread.
    return text_form(*it);
  }
  return text_form(ref);  // a text gives itself; null gives "None"
}

// Reads a regular file of at most `max_bytes`. Opening never blocks: a FIFO,
// device or socket is refused after open and before any read.
std::string read_regular_file(const std::string& path, size_t max_bytes) {
  // O_NONBLOCK keeps open from waiting on a FIFO with no writer; the file type is checked only
  // after open succeeds.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    const int err = errno;
    throw IoError(std::string(std::strerror(err)) + ": '" + path + "'");
  }
  // Closes the descriptor on every exit, the throws included.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    throw IoError(std::string(std::strerror(err)) + ": '" + path + "'");
  }
  if (!S_ISREG(st.st_mode)) throw IoError("not a regular file: '" + path + "'");
  // The size from fstat is checked first so that an oversized file is refused before any buffer is
  // allocated.
  if (static_cast<uint64_t>(st.st_size) > max_bytes) {
    throw IoError("file larger than " + std::to_string(max_bytes) + " bytes: '" + path + "'");
  }

  std::string data;
  data.resize(static_cast<size_t>(st.st_size));
  size_t filled = 0;
  // The file may grow after fstat; read one byte past the cap to notice.
  for (;;) {
    if (filled == data.size()) {
      if (data.size() > max_bytes) {
        throw IoError("file larger than " + std::to_string(max_bytes) + " bytes: '" + path + "'");
      }
      // The buffer grows by doubling, to at least 4096 bytes and at most max_bytes + 1. For
      // example, a 10-byte file fills its 10-byte buffer, grows to 4096, then read returns 0, and
      // the buffer is cut back to 10.
      data.resize(std::min(max_bytes + 1, std::max<size_t>(data.size() * 2, 4096)));
    }
    const ssize_t got = ::read(fd, data.data() + filled, data.size() - filled);
    if (got < 0) {
      // A read interrupted by a signal is retried and is not reported as an error.
      if (errno == EINTR) continue;
      const int err = errno;
      throw IoError(std::string(std::strerror(err)) + ": '" + path + "'");
    }
    if (got == 0) break;
    filled += static_cast<size_t>(got);
  }
  data.resize(filled);
  return data;
}

RgbImage load_data_url(const std::string& url) {
  const size_t comma = url.find(',');
  if (comma == std::string::npos) throw ValueError("data URL has no comma");
  // Everything after the first comma is decoded, so the media type and ";base64" marker before it
  // are never looked at.
  std::optional<std::string> bytes = encoding::base64_decode(std::string_view(url).substr(comma + 1));
  if (!bytes) throw ValueError("Incorrect padding or invalid base64 data");
  return decode_image(*bytes);
}

RgbImage load_web_url(const std::string& url, const ImageIntakeOptions& options) {
  http::Request request;
  request.method = "GET";
  request.url = url;
  request.timeout = options.fetch_timeout;
  request.deadline = options.fetch_deadline;
  request.max_bytes = options.max_bytes;
  // A redirect is not followed, so a 3xx answer fails the ok() check below.
  request.follow_redirects = false;
  const http::Response response = http::fetch(request);
  if (!response.ok()) {
    throw IoError("HTTP status " + std::to_string(response.status));
  }
  return decode_image(response.body);
}

RgbImage load_file_url(const std::string& url, const ImageIntakeOptions& options) {
  return decode_image(read_regular_file(url.substr(7), options.max_bytes));
}

// What an unsupported URL's warning may show: its first characters, without
// user-info or query when it looks like a URL.
std::string scheme_preview(const std::string& url) {
  // Only URL-like text goes through redact_url; the result is then cut to kSchemePreviewChars
  // characters.
  const std::string shown = url.find("://") != std::string::npos ? log::redact_url(url) : url;
  return std::string(text::prefix(shown, kSchemePreviewChars));
}

}  // namespace

bool has_image_parts(const std::vector<ChatMessage>& messages) {
  for (const ChatMessage& message : messages) {
    const auto* parts = std::get_if<std::vector<ContentItem>>(&message.content);
    if (parts == nullptr) continue;
    for (const ContentItem& item : *parts) {
      const auto* part = std::get_if<MessagePart>(&item);
      // This test uses the same type and non-empty URL conditions as the extraction loop, so the
      // two agree on which parts count.
      if (part != nullptr && part->type == "image_url" && !image_url_of(*part).empty()) return true;
    }
  }
  return false;
}

std::vector<RgbImage> extract_images_from_messages(const std::vector<ChatMessage>& messages,
                                                   const ImageIntakeOptions& options) {
  std::vector<RgbImage> images;
  for (const ChatMessage& message : messages) {
    const auto* parts = std::get_if<std::vector<ContentItem>>(&message.content);
    if (parts == nullptr) continue;
    for (const ContentItem& item : *parts) {
      const auto* part = std::get_if<MessagePart>(&item);
      if (part == nullptr || part->type != "image_url") continue;
      const std::string url = image_url_of(*part);
      if (url.empty()) continue;

      RgbImage image;
      if (text::starts_with(url, "data:")) {
        try {
          image = load_data_url(url);
        } catch (const std::exception& e) {
          logger().warn("{}", format_text(kMsgDecodeBase64, {e.what()}));
          continue;
        }
      } else if (text::starts_with(url, "http://") || text::starts_with(url, "https://")) {
        try {
          image = load_web_url(url, options);
        } catch (const std::exception& e) {
          // The URL is redacted before logging. A file path is logged as written.
          logger().warn("{}", format_text(kMsgDownload, {log::redact_url(url).c_str(), e.what()}));
          continue;
        }
      } else if (text::starts_with(url, "file://")) {
        try {
          image = load_file_url(url, options);
        } catch (const std::exception& e) {
          logger().warn("{}", format_text(kMsgLoadFile, {url.c_str(), e.what()}));
          continue;
        }
      } else {
        logger().warn("{}", format_text(kMsgUnsupportedScheme, {scheme_preview(url).c_str()}));
        continue;
      }

      // The check comes first so the shape text is built only when debug output will be written.
      if (logger().should_log(spdlog::level::debug)) {
        logger().debug("{}", format_text(kMsgExtracted, {shape_text({image.height, image.width, 3})}));
      }
      images.push_back(std::move(image));
    }
  }
  return images;
}

}  // namespace tavllm::promptcraft
