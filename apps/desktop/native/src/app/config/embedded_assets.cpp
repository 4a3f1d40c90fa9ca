/*
 * Finds entries in the table of compressed files, unpacks an entry into memory, and gathers the
 * script hashes that a page's policy lists. The functions keep no state between calls and work
 * only on the table or entry passed in. The lookup result and the hash views point into the
 * table's own storage and last as long as it does, while unpacked bytes belong to the caller.
 */
#include "quorvel/app/embedded_assets.hpp"

#include <brotli/decode.h>

#include <memory>
#include <string>

namespace quorvel::app {

// A linear scan with exact, case-sensitive comparison; with duplicate keys the first entry wins.
const EmbeddedFile* find_embedded_file(const EmbeddedAssets& assets, std::string_view key) {
    for (const auto& file : assets.files) {
        if (file.key == key) return &file;
    }
    return nullptr;
}

Result<Bytes> decompress_file(const EmbeddedFile& file) {
    // The decoder is released on every return path below. The three nulls select Brotli's own
    // default allocator.
    std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
    if (!decoder) return fail("Brotli decoder could not be created");

    // One byte beyond the recorded size, so a stream that would grow past it is caught rather than
    // silently cut.
    Bytes out(file.served_size + 1);
    const std::uint8_t* next_in = file.stored.data();
    std::size_t available_in = file.stored.size();
    std::uint8_t* next_out = out.data();
    std::size_t available_out = out.size();
    // One call is enough, because the whole input and the whole output buffer are handed over at
    // once.
    const auto result = BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in, &available_out,
                                                      &next_out, nullptr);
    const std::size_t produced = out.size() - available_out;
    // For a recorded size of 10 the buffer holds 11 bytes. A stream of 12 bytes runs out of room
    // here, while one of 9 or 11 ends successfully and is left to the size comparison below.
    switch (result) {
        case BROTLI_DECODER_RESULT_SUCCESS:
            break;
        case BROTLI_DECODER_RESULT_ERROR:
            return fail(std::string("Brotli: ") +
                        BrotliDecoderErrorString(BrotliDecoderGetErrorCode(decoder.get())));
        case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
            return fail("Brotli: the stored stream of " + std::string(file.key) + " ends early");
        case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
            return fail("Brotli: " + std::string(file.key) + " decompresses to more than " +
                        std::to_string(file.served_size) + " bytes");
    }
    // Brotli stops at the end of its stream and still reports success, so leftover input has to be
    // checked separately.
    if (available_in != 0) return fail("Brotli: bytes follow the stored stream of " + std::string(file.key));
    if (produced != file.served_size) {
        return fail("Brotli: " + std::string(file.key) + " decompresses to " + std::to_string(produced) +
                    " bytes instead of " + std::to_string(file.served_size));
    }
    out.resize(produced);
    return out;
}

std::vector<std::string_view> page_script_hash_list(const EmbeddedAssets& assets, std::string_view key) {
    std::vector<std::string_view> hashes(assets.script_hashes.begin(), assets.script_hashes.end());
    for (const auto& page : assets.page_script_hashes) {
        // There is no early exit: every entry with this key adds its hashes. An unknown key yields
        // just the shared ones.
        if (page.key == key) hashes.insert(hashes.end(), page.hashes.begin(), page.hashes.end());
    }
    return hashes;
}

}  // namespace quorvel::app
