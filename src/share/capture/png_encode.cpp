#include "share/capture/png_encode.hpp"

#include <png.h>

#include <csetjmp>

namespace tavix::capture {
namespace {

void png_write(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<std::string*>(png_get_io_ptr(png));
  out->append(reinterpret_cast<const char*>(data), length);
}

}  // namespace

std::optional<std::string> encode_png_rgba(const std::vector<std::uint8_t>& rgba, std::uint32_t width,
                                           std::uint32_t height) {
  if (width == 0 || height == 0 || width > 0x7FFFFFFFu / 4) return std::nullopt;
  if (rgba.size() / 4 / width < height || rgba.size() != static_cast<std::size_t>(width) * height * 4)
    return std::nullopt;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (png == nullptr) return std::nullopt;
  png_infop info = png_create_info_struct(png);
  std::string out;
  std::vector<png_bytep> rows(height);
  if (info == nullptr || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, info != nullptr ? &info : nullptr);
    return std::nullopt;
  }
  png_set_write_fn(png, &out, png_write, nullptr);
  // Thumbnails are made often and shown once: speed over size.
  png_set_compression_level(png, 3);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  for (std::uint32_t y = 0; y < height; ++y)
    rows[y] = const_cast<png_bytep>(rgba.data() + static_cast<std::size_t>(y) * width * 4);
  png_set_rows(png, info, rows.data());
  png_write_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

}  // namespace tavix::capture
