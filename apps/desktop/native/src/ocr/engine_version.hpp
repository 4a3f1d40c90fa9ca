#pragma once
// The version of the recognition pipeline, written into every recognised text. Stored texts of
// another version are not shown and are recognised again; the store's queue asks by the same number.
#include <cstdint>

#include "quorvel/store/ocr_queue.hpp"

namespace quorvel::desktop::ocr {

inline constexpr std::uint32_t ocr_engine_version = 2;
static_assert(ocr_engine_version == current_ocr_engine_version);

}  // namespace quorvel::desktop::ocr
