#include "promptcraft/image_intake.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "core/encoding.h"
#include "core/errors.h"
#include "core/log.h"
#include "promptcraft/image_decode.h"
#include "support/loopback_server.h"

#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STB_IMAGE_WRITE_STATIC
#include <stb_image_write.h>

namespace tavllm::promptcraft {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// ---------------------------------------------------------------------------
// Fixtures made here: PNGs from stb_image_write, a palette GIF as bytes.

void append_bytes(void* context, void* data, int size) {
  static_cast<std::string*>(context)->append(static_cast<const char*>(data),
                                              static_cast<size_t>(size));
}

// A PNG of `w` x `h` pixels with `comp` channels (1 grey, 3 RGB, 4 RGBA).
std::string make_png(int w, int h, int comp, const std::vector<uint8_t>& pixels) {
  std::string out;
  EXPECT_NE(stbi_write_png_to_func(append_bytes, &out, w, h, comp, pixels.data(), w * comp), 0);
  return out;
}

// A baseline JPEG of `w` x `h` pixels with `comp` channels (1 grey, 3 RGB).
std::string make_jpeg(int w, int h, int comp, const std::vector<uint8_t>& pixels) {
  std::string out;
  EXPECT_NE(stbi_write_jpg_to_func(append_bytes, &out, w, h, comp, pixels.data(), 95), 0);
  return out;
}

// The same JPEG with the frame size in its SOF0 header replaced.
std::string jpeg_claiming(std::string jpeg, uint16_t w, uint16_t h) {
  const size_t sof = jpeg.find("\xFF\xC0");
  EXPECT_NE(sof, std::string::npos);
  const char size[4] = {static_cast<char>(h >> 8), static_cast<char>(h & 0xff),
                        static_cast<char>(w >> 8), static_cast<char>(w & 0xff)};
  jpeg.replace(sof + 5, 4, size, 4);
  return jpeg;
}

// 2 x 1 RGB PNG: red, then blue.
std::string red_blue_png() { return make_png(2, 1, 3, {255, 0, 0, 0, 0, 255}); }

// 2 x 1 GIF89a with a two-colour palette (red, blue) and pixels [red, blue].
std::string palette_gif() {
  const unsigned char bytes[] = {0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 0x02, 0x00, 0x01, 0x00, 0x80,
                                 0x00, 0x00, 0xff, 0x00, 0x00, 0x00, 0x00, 0xff, 0x2c, 0x00, 0x00,
                                 0x00, 0x00, 0x02, 0x00, 0x01, 0x00, 0x00, 0x02, 0x02, 0x44, 0x0a,
                                 0x00, 0x3b};
  return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

// The same GIF with a graphic control block marking index 1 (blue) as
// transparent; with `small_frame` the frame covers only the left pixel
// (index 0) and the screen around it starts as the transparent index.
std::string transparent_gif(bool small_frame) {
  std::string gif = palette_gif();
  const unsigned char control[] = {0x21, 0xf9, 0x04, 0x01, 0x00, 0x00, 0x01, 0x00};
  gif.insert(19, reinterpret_cast<const char*>(control), sizeof control);
  if (small_frame) {
    const unsigned char frame[] = {0x2c, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00,
                                   0x02, 0x02, 0x44, 0x01, 0x00, 0x3b};
    gif.replace(27, std::string::npos, reinterpret_cast<const char*>(frame), sizeof frame);
  }
  return gif;
}

std::string data_url(const std::string& bytes, const std::string& prefix = "data:image/png;base64,") {
  return prefix + encoding::base64_encode(bytes);
}

MessagePart image_part(const std::string& url) {
  MessagePart part;
  part.type = "image_url";
  part.image_url = ImageUrl{url};
  return part;
}

ChatMessage user(std::vector<ContentItem> parts) {
  ChatMessage m;
  m.role = "user";
  m.content = std::move(parts);
  return m;
}

std::vector<std::string> promptcraft_lines(const log::Capture& capture) {
  return capture.messages("promptcraft");
}

std::vector<std::string> warnings(const log::Capture& capture) {
  return capture.messages("promptcraft", spdlog::level::warn);
}

RgbImage rgb_image_2x2(const std::vector<uint8_t>& data) {
  RgbImage image;
  image.height = 2;
  image.width = 2;
  image.data = data;
  return image;
}

RgbImage rgb(size_t h, size_t w, std::vector<uint8_t> data) {
  RgbImage image;
  image.height = h;
  image.width = w;
  image.data = std::move(data);
  return image;
}

// A valid 1 x 1 PNG whose header claims 15000 x 12000 pixels, just over the
// limit (the decoder does not check chunk CRCs).
std::string oversized_png() {
  std::string png = make_png(1, 1, 3, {1, 2, 3});
  const size_t ihdr = png.find("IHDR");
  EXPECT_NE(ihdr, std::string::npos);
  const unsigned char size[8] = {0, 0, 0x3a, 0x98, 0, 0, 0x2e, 0xe0};
  png.replace(ihdr + 4, 8, reinterpret_cast<const char*>(size), 8);
  return png;
}

// A PNG whose header is fine and whose pixel data is cut off.
std::string truncated_png() {
  const std::string png = make_png(16, 16, 3, std::vector<uint8_t>(16 * 16 * 3, 77));
  return png.substr(0, png.size() - 30);
}

// ---------------------------------------------------------------------------
// Decoding

TEST(DecodeImage, ConvertsEveryColourModelToRgb) {
  struct Case {
    const char* name;
    std::string bytes;
    RgbImage expected;
  };
  const Case cases[] = {
      {.name = "grey png copies grey into all channels",
       .bytes = make_png(2, 1, 1, {10, 200}),
       .expected = rgb(1, 2, {10, 10, 10, 200, 200, 200})},
      {.name = "rgb png",
       .bytes = make_png(1, 2, 3, {1, 2, 3, 4, 5, 6}),
       .expected = rgb(2, 1, {1, 2, 3, 4, 5, 6})},
      {.name = "rgba png drops alpha without blending",
       .bytes = make_png(2, 1, 4, {9, 8, 7, 0, 50, 60, 70, 128}),
       .expected = rgb(1, 2, {9, 8, 7, 50, 60, 70})},
      {.name = "palette gif expands through its palette",
       .bytes = palette_gif(),
       .expected = rgb(1, 2, {255, 0, 0, 0, 0, 255})},
      {.name = "transparent gif pixels keep their stored colour",
       .bytes = transparent_gif(false),
       .expected = rgb(1, 2, {255, 0, 0, 0, 0, 255})},
      {.name = "gif screen outside the frame takes the transparent index",
       .bytes = transparent_gif(true),
       .expected = rgb(1, 2, {255, 0, 0, 0, 0, 255})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_image(c.bytes), c.expected);
  }
}

TEST(DecodeImage, DecodesJpegStraightToRgb) {
  // Flat colours survive JPEG compression to within a step or two.
  const RgbImage colour = decode_image(make_jpeg(16, 8, 3, [] {
    std::vector<uint8_t> p;
    for (int i = 0; i < 16 * 8; ++i) p.insert(p.end(), {200, 40, 90});
    return p;
  }()));
  ASSERT_EQ(colour.height, 8u);
  ASSERT_EQ(colour.width, 16u);
  for (size_t i = 0; i < colour.data.size(); i += 3) {
    EXPECT_NEAR(colour.data[i], 200, 3);
    EXPECT_NEAR(colour.data[i + 1], 40, 3);
    EXPECT_NEAR(colour.data[i + 2], 90, 3);
  }
  const RgbImage grey = decode_image(make_jpeg(8, 8, 1, std::vector<uint8_t>(64, 120)));
  ASSERT_EQ(grey.data.size(), 8u * 8 * 3);
  for (size_t i = 0; i < grey.data.size(); i += 3) {
    EXPECT_NEAR(grey.data[i], 120, 2);
    EXPECT_EQ(grey.data[i], grey.data[i + 1]);
    EXPECT_EQ(grey.data[i], grey.data[i + 2]);
  }
}

// Little-endian and big-endian fields of hand-made headers.
std::string le(uint32_t v, int bytes) {
  std::string out;
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
  return out;
}
std::string be(uint32_t v, int bytes) {
  std::string out;
  for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>((v >> (8 * i)) & 0xff);
  return out;
}

std::string bmp_header(uint32_t w, uint32_t h) {
  return "BM" + le(54 + w * h * 3, 4) + le(0, 4) + le(54, 4) + le(40, 4) + le(w, 4) + le(h, 4) +
         le(1, 2) + le(24, 2) + le(0, 4) + std::string(20, '\0');
}

// An 8-bit paletted BMP, 4 x 3 pixels, bottom-up rows of 4 bytes each.
// `offset` is where the header says the pixels start; the palette fills the
// bytes between the headers and it.
std::string paletted_bmp(uint32_t offset, const std::string& palette, const std::string& pixels) {
  std::string out = "BM" + le(offset + 12, 4) + le(0, 4) + le(offset, 4) + le(40, 4) + le(4, 4) + le(3, 4) +
                    le(1, 2) + le(8, 2) + le(0, 4) + std::string(20, '\0') + palette;
  out.resize(offset, '\0');
  return out + pixels;
}

std::string tga_header(int type, uint32_t w, uint32_t h) {
  return std::string("\0\0", 2) + static_cast<char>(type) + std::string(9, '\0') + le(w, 2) +
         le(h, 2) + static_cast<char>(24) + static_cast<char>(0);
}

std::string psd_header(uint32_t w, uint32_t h) {
  return "8BPS" + be(1, 2) + std::string(6, '\0') + be(3, 2) + be(h, 4) + be(w, 4) + be(8, 2) +
         be(3, 2) + be(0, 4) + be(0, 4) + be(0, 4) + be(0, 2);
}

std::string encode_with(int (*write)(stbi_write_func*, void*, int, int, int, const void*), int w, int h,
                        const std::vector<uint8_t>& rgb) {
  std::string out;
  EXPECT_NE(write(append_bytes, &out, w, h, 3, rgb.data()), 0);
  return out;
}

TEST(DecodeImage, ReadsEveryKeptFormatWhole) {
  const std::vector<uint8_t> rgb = {255, 0, 0, 0, 0, 255, 10, 20, 30, 40, 50, 60};
  const RgbImage expected = rgb_image_2x2(rgb);
  EXPECT_EQ(decode_image(encode_with(stbi_write_bmp_to_func, 2, 2, rgb)), expected);
  EXPECT_EQ(decode_image(encode_with(stbi_write_tga_to_func, 2, 2, rgb)), expected);  // run-length
  EXPECT_EQ(decode_image("P6\n2 2\n255\n" + std::string(rgb.begin(), rgb.end())), expected);
  // An empty IDAT chunk before the data is legal and carries nothing.
  std::string png = make_png(2, 2, 3, rgb);
  png.insert(png.find("IDAT") - 4, std::string("\0\0\0\0IDAT\0\0\0\0", 12));
  EXPECT_EQ(decode_image(png), expected);
}

// Headers that promise more pixels than the data holds decode to nothing,
// before any pixel memory is allocated.
TEST(DecodeImage, RefusesTruncatedImages) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {.name = "19-byte PPM header", .bytes = "P6\n13370 13370\n255\n"},
      {.name = "PPM one sample short", .bytes = "P5\n2 2\n255\n\x01\x02\x03"},
      {.name = "54-byte BMP header", .bytes = bmp_header(13370, 13370)},
      {.name = "BMP rows cut", .bytes = encode_with(stbi_write_bmp_to_func, 2, 2, std::vector<uint8_t>(12, 9)).substr(0, 60)},
      {.name = "raw TGA", .bytes = tga_header(2, 100, 100) + std::string(10, 'x')},
      {.name = "run-length TGA", .bytes = tga_header(10, 100, 100) + "\xff\x01\x02\x03"},
      {.name = "PSD without pixel data", .bytes = psd_header(100, 100)},
      {.name = "PNG claiming 13370 x 13370", .bytes = [] {
         std::string png = make_png(1, 1, 3, {1, 2, 3});
         const unsigned char size[8] = {0, 0, 0x34, 0x3a, 0, 0, 0x34, 0x3a};
         png.replace(png.find("IHDR") + 4, 8, reinterpret_cast<const char*>(size), 8);
         return png;
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(decode_image(c.bytes), DecodingError);
  }
}

// A pixel-data offset inside the headers leaves no palette; an index past
// the palette has no colour. Either would be read from memory nothing wrote.
TEST(DecodeImage, PalettedBmpsLookUpOnlyTheirOwnPalette) {
  const std::string two_colours = std::string("\x01\x02\x03\0\x04\x05\x06\0", 8);
  const std::string pixels = std::string(4, '\0') + std::string(4, '\x01') + std::string("\0\x01\0\x01", 4);
  const RgbImage image = decode_image(paletted_bmp(62, two_colours, pixels));
  ASSERT_EQ(image.width, 4u);
  ASSERT_EQ(image.height, 3u);
  // Top row is the file's last: indices 0 1 0 1, palette entries are BGR.
  EXPECT_EQ(std::vector<uint8_t>(image.data.begin(), image.data.begin() + 6),
            (std::vector<uint8_t>{3, 2, 1, 6, 5, 4}));

  EXPECT_THROW(decode_image(paletted_bmp(50, "", std::string(12, '\0'))), DecodingError);
  EXPECT_THROW(decode_image(paletted_bmp(54, "", std::string(12, '\0'))), DecodingError);
  EXPECT_THROW(decode_image(paletted_bmp(62, two_colours, std::string(11, '\0') + "\x02")), DecodingError);
}

TEST(DecodeImage, RefusesWhatIsNoImage) {
  EXPECT_THROW(decode_image(""), DecodingError);
  EXPECT_THROW(decode_image("<html><body>not found</body></html>"), DecodingError);
  EXPECT_THROW(decode_image(truncated_png()), DecodingError);
  const std::string jpeg = make_jpeg(64, 64, 3, std::vector<uint8_t>(64 * 64 * 3, 77));
  EXPECT_THROW(decode_image(jpeg.substr(0, jpeg.size() / 2)), DecodingError);
  // A small file whose header claims 2312 x 64261 pixels (under the pixel
  // limit) cannot hold them: refused before the pixels are allocated.
  EXPECT_THROW(decode_image(jpeg_claiming(jpeg, 2312, 64261)), DecodingError);
}

TEST(DecodeImage, RefusesHugeImagesFromTheHeaderAlone) {
  // Refused before any pixel memory is allocated.
  try {
    decode_image(oversized_png());
    FAIL() << "expected ValueError";
  } catch (const ValueError& e) {
    EXPECT_THAT(e.what(), HasSubstr("180000000 pixels"));
  }
}

// ---------------------------------------------------------------------------
// Walking the messages

TEST(ExtractImages, PassesOverEverythingThatIsNoImagePartSilently) {
  MessagePart text;
  text.type = "text";
  text.text = "hello";
  MessagePart capitals = image_part(data_url(red_blue_png()));
  capitals.type = "IMAGE_URL";
  MessagePart no_reference;
  no_reference.type = "image_url";
  MessagePart empty_url = image_part("");
  MessagePart empty_record;
  empty_record.type = "image_url";
  empty_record.image_url = ImageUrl{};
  MessagePart map_without_url;
  map_without_url.type = "image_url";
  map_without_url.image_url = Json::object({{"detail", "high"}});
  const Json plain_map = {{"type", "image_url"}, {"image_url", {{"url", data_url(red_blue_png())}}}};

  ChatMessage text_only;
  text_only.role = "user";
  text_only.content = std::string("look at data:image/png;base64,xyz");
  const std::vector<ChatMessage> messages = {
      ChatMessage{}, text_only,
      user({text, capitals, no_reference, empty_url, empty_record, map_without_url, plain_map})};

  log::Capture capture;
  EXPECT_TRUE(extract_images_from_messages(messages).empty());
  EXPECT_THAT(promptcraft_lines(capture), ::testing::IsEmpty());
}

TEST(ExtractImages, TakesTheUrlFromRecordMapOrText) {
  const std::string url = data_url(red_blue_png());
  MessagePart from_map;
  from_map.type = "image_url";
  from_map.image_url = Json{{"url", url}, {"detail", "low"}};
  MessagePart from_text;
  from_text.type = "image_url";
  from_text.image_url = Json(url);
  const auto images =
      extract_images_from_messages({user({image_part(url), from_map, from_text})});
  ASSERT_EQ(images.size(), 3u);
  for (const auto& image : images) EXPECT_EQ(image, rgb(1, 2, {255, 0, 0, 0, 0, 255}));
}

TEST(ExtractImages, KeepsOrderAcrossMessagesAndSkipsOnlyTheFailedImage) {
  const std::string grey = data_url(make_png(1, 1, 1, {42}));
  const std::string colour = data_url(red_blue_png());
  ChatMessage assistant = user({image_part(grey)});
  assistant.role = "assistant";
  log::Capture capture;
  const auto images = extract_images_from_messages(
      {user({image_part("data:image/png;base64,!!!!"), image_part(colour)}), assistant});
  ASSERT_EQ(images.size(), 2u);
  EXPECT_EQ(images[0], rgb(1, 2, {255, 0, 0, 0, 0, 255}));
  EXPECT_EQ(images[1], rgb(1, 1, {42, 42, 42}));
  EXPECT_THAT(promptcraft_lines(capture),
              ::testing::ElementsAre(StartsWith("Failed to decode base64 image: "),
                                     "Extracted image: shape=(1, 2, 3)",
                                     "Extracted image: shape=(1, 1, 3)"));
}

TEST(ExtractImages, DataUrls) {
  const std::string png = red_blue_png();
  const std::string b64 = encoding::base64_encode(png);
  std::string broken_lines;
  for (size_t i = 0; i < b64.size(); i += 10) broken_lines += b64.substr(i, 10) + "\r\n ";

  struct Case {
    const char* name;
    std::string url;
    bool decodes;
  };
  const Case cases[] = {
      {.name = "png media type", .url = "data:image/png;base64," + b64, .decodes = true},
      {.name = "bare prefix", .url = "data:," + b64, .decodes = true},
      {.name = "media type never looked at", .url = "data:text/plain," + b64, .decodes = true},
      {.name = "line breaks and blanks skipped",
       .url = "data:image/png;base64," + broken_lines,
       .decodes = true},
      {.name = "gif", .url = data_url(palette_gif(), "data:image/gif;base64,"), .decodes = true},
      {.name = "no comma", .url = "data:image/png;base64" + b64, .decodes = false},
      {.name = "incomplete base64 group", .url = "data:," + b64.substr(0, b64.size() - 1),
       .decodes = false},
      {.name = "pixel data cut off", .url = data_url(truncated_png()), .decodes = false},
      {.name = "over the pixel limit", .url = data_url(oversized_png()), .decodes = false},
      {.name = "valid base64, no image",
       .url = "data:," + encoding::base64_encode("just some text"),
       .decodes = false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log::Capture capture;
    const auto images = extract_images_from_messages({user({image_part(c.url)})});
    EXPECT_EQ(images.size(), c.decodes ? 1u : 0u);
    if (c.decodes) {
      EXPECT_THAT(warnings(capture), ::testing::IsEmpty());
    } else {
      ASSERT_EQ(warnings(capture).size(), 1u);
      EXPECT_THAT(warnings(capture)[0], StartsWith("Failed to decode base64 image: "));
      // The payload is never logged.
      EXPECT_THAT(warnings(capture)[0], Not(HasSubstr(b64.substr(0, 12))));
    }
  }
}

TEST(ExtractImages, UnsupportedSchemesShowAtMostFiftyCharacters) {
  const std::string long_ftp = "ftp://example.com/" + std::string(60, 'a') + ".png";
  MessagePart null_reference;
  null_reference.type = "image_url";
  null_reference.image_url = Json(nullptr);
  struct Case {
    MessagePart part;
    std::string expected;
  };
  const Case cases[] = {
      {image_part("HTTP://example.com/a.png"),
       "Unsupported image URL scheme: HTTP://example.com/a.png"},
      {image_part(" https://example.com/a.png"),
       "Unsupported image URL scheme:  https://example.com/a.png"},
      {image_part(long_ftp), "Unsupported image URL scheme: " + long_ftp.substr(0, 50)},
      {image_part("C:\\images\\ÄÖÜ.png"), "Unsupported image URL scheme: C:\\images\\ÄÖÜ.png"},
      {image_part(std::string(49, 'x') + "éé"),
       "Unsupported image URL scheme: " + std::string(49, 'x') + "é"},
      {null_reference, "Unsupported image URL scheme: None"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    log::Capture capture;
    EXPECT_TRUE(extract_images_from_messages({user({c.part})}).empty());
    EXPECT_THAT(warnings(capture), ::testing::ElementsAre(c.expected));
  }
}

TEST(ExtractImages, ReadsImagePartsAsClientsSendThem) {
  const std::string url = data_url(red_blue_png());
  const Json content = Json::array({
      {{"type", "image_url"}, {"image_url", {{"url", url}, {"detail", "auto"}}}},
      {{"type", "image_url"}, {"image_url", url}},
      {{"type", "image_url"}},
      {{"type", "image_url"}, {"image_url", {{"url", nullptr}}}},
      {{"type", "image_url"}, {"image_url", nullptr}},
      {{"type", "image_url"}, {"image_url", {{"url", 5}}}},
  });
  const ChatMessage message = Json{{"role", "user"}, {"content", content}}.get<ChatMessage>();
  log::Capture capture;
  EXPECT_EQ(extract_images_from_messages({message}).size(), 2u);
  EXPECT_THAT(warnings(capture), ::testing::ElementsAre("Unsupported image URL scheme: None",
                                                        "Unsupported image URL scheme: 5"));
}

// ---------------------------------------------------------------------------
// File URLs

class FileImages : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "image_intake_XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string write(const std::string& name, const std::string& bytes) {
    const std::string path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  std::vector<RgbImage> extract(const std::string& url, const ImageIntakeOptions& options = {}) {
    return extract_images_from_messages({user({image_part(url)})}, options);
  }

  std::filesystem::path dir_;
};

TEST_F(FileImages, ReadsTheFileNamedAfterTheScheme) {
  // The name says .txt; the format comes from the content.
  const std::string path = write("picture.txt", red_blue_png());
  log::Capture capture;
  const auto images = extract("file://" + path);
  ASSERT_EQ(images.size(), 1u);
  EXPECT_EQ(images[0], rgb(1, 2, {255, 0, 0, 0, 0, 255}));
  EXPECT_THAT(warnings(capture), ::testing::IsEmpty());
}

TEST_F(FileImages, PercentEscapesAreNotUndone) {
  write("x y.png", red_blue_png());
  const std::string url = "file://" + (dir_ / "x%20y.png").string();
  {
    log::Capture capture;
    EXPECT_TRUE(extract(url).empty());
    ASSERT_EQ(warnings(capture).size(), 1u);
    EXPECT_THAT(warnings(capture)[0], StartsWith("Failed to load image from " + url + ": "));
  }
  write("x%20y.png", red_blue_png());
  EXPECT_EQ(extract(url).size(), 1u);
}

TEST_F(FileImages, RefusesWhatIsNoReadableRegularImageFile) {
  const std::string fifo = (dir_ / "pipe.png").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ImageIntakeOptions small;
  small.max_bytes = 64;
  struct Case {
    const char* name;
    std::string url;
    ImageIntakeOptions options;
  };
  const Case cases[] = {
      {.name = "missing file", .url = "file://" + (dir_ / "missing.png").string(), .options = {}},
      {.name = "directory", .url = "file://" + dir_.string(), .options = {}},
      // Opening a FIFO for reading would block until a writer comes.
      {.name = "fifo", .url = "file://" + fifo, .options = {}},
      {.name = "device", .url = "file:///dev/zero", .options = {}},
      {.name = "not an image", .url = "file://" + write("notes.png", "hello"), .options = {}},
      {.name = "over the byte cap",
       .url = "file://" + write("big.png", make_png(32, 32, 3, std::vector<uint8_t>(32 * 32 * 3, 5))),
       .options = small},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log::Capture capture;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(extract(c.url, c.options).empty());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    ASSERT_EQ(warnings(capture).size(), 1u);
    EXPECT_THAT(warnings(capture)[0], StartsWith("Failed to load image from " + c.url + ": "));
  }
}

// ---------------------------------------------------------------------------
// Web URLs

class WebImages : public ::testing::Test {
 protected:
  void SetUp() override {
    png_ = red_blue_png();
    server_.get("/a.png", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(png_, "image/png");
    });
    server_.get("/missing.png", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("not found", "text/plain");
    });
    server_.get("/moved.png", [this](const httplib::Request&, httplib::Response& res) {
      res.status = 302;
      res.set_header("Location", server_.url("/a.png"));
    });
    server_.get("/page.png", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("<!DOCTYPE html><html><body>an image</body></html>", "text/html");
    });
    server_.get("/big.png", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(4096, 'x'), "image/png");
    });
    server_.get("/stalled.png", [](const httplib::Request&, httplib::Response& res) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      res.set_content("late", "image/png");
    });
  }

  std::vector<RgbImage> extract(const std::string& url, const ImageIntakeOptions& options = {}) {
    return extract_images_from_messages({user({image_part(url)})}, options);
  }

  std::string png_;
  testing::LoopbackServer server_;
};

TEST_F(WebImages, DownloadsAnImage) {
  log::Capture capture;
  const auto images = extract(server_.url("/a.png"));
  ASSERT_EQ(images.size(), 1u);
  EXPECT_EQ(images[0], rgb(1, 2, {255, 0, 0, 0, 0, 255}));
  EXPECT_THAT(warnings(capture), ::testing::IsEmpty());
}

TEST_F(WebImages, FailuresAreLoggedAndPassedOver) {
  ImageIntakeOptions small;
  small.max_bytes = 1024;
  ImageIntakeOptions short_deadline;
  short_deadline.fetch_timeout = std::chrono::milliseconds(300);
  short_deadline.fetch_deadline = std::chrono::milliseconds(300);
  struct Case {
    const char* name;
    std::string path;
    ImageIntakeOptions options;
  };
  const Case cases[] = {
      {.name = "404", .path = "/missing.png", .options = {}},
      {.name = "redirect not followed", .path = "/moved.png", .options = {}},
      {.name = "html body", .path = "/page.png", .options = {}},
      {.name = "body over the byte cap", .path = "/big.png", .options = small},
      {.name = "stalled reply", .path = "/stalled.png", .options = short_deadline},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string url = server_.url(c.path);
    log::Capture capture;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(extract(url, c.options).empty());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1200));
    ASSERT_EQ(warnings(capture).size(), 1u);
    EXPECT_THAT(warnings(capture)[0], StartsWith("Failed to download image from " + url + ": "));
  }
}

TEST_F(WebImages, LoggedUrlsCarryNoCredentialsOrQuery) {
  const std::string url = "http://user:secret-pw@127.0.0.1:" + std::to_string(server_.port()) +
                          "/missing.png?api_key=secret-key";
  log::Capture capture;
  EXPECT_TRUE(extract(url).empty());
  ASSERT_EQ(warnings(capture).size(), 1u);
  EXPECT_THAT(warnings(capture)[0], StartsWith("Failed to download image from http://127.0.0.1:"));
  EXPECT_THAT(warnings(capture)[0], Not(HasSubstr("secret")));
}

}  // namespace
}  // namespace tavllm::promptcraft
