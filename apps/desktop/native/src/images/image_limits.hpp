#pragma once
// Limits on clipboard images and the texts of their refusal.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quorvel {

inline constexpr std::uint32_t max_image_side = 16'000;
inline constexpr std::uint64_t max_image_pixels = 16'000'000;
// Memory a decoder may hold for one image, its output included.
inline constexpr std::size_t max_decoder_bytes = 134'217'728;
inline constexpr std::size_t max_png_bytes = 33'554'432;

inline constexpr std::string_view image_unreadable_error = "图片格式损坏或不受支持";
inline constexpr std::string_view image_too_many_pixels_error = "图片超过 1600 万像素限制，未保存这次复制";
inline constexpr std::string_view png_too_large_error = "图片超过 32 MiB 限制，未保存这次复制";

}  // namespace quorvel
