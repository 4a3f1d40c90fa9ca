/*
 * Converts between PNG bytes and 8-bit RGBA pixels through libspng, refusing images and output
 * above fixed limits. Decoding gives libspng an allocator that charges each block to a budget
 * found through a thread-local pointer, so the budget has to be installed before the context is
 * made and stay installed until the context is freed. The pixel buffer comes from ordinary memory,
 * and its size is taken from the same budget by hand. Encoding uses libspng's own allocator and
 * streams into a sink that stops at a maximum size.
 */
#include <spng.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "images/image_codec.hpp"
#include "images/image_limits.hpp"

namespace quorvel {
namespace {

std::unexpected<Error> refuse(std::string_view text) {
    return fail(std::string(text), ErrorKind::invalid_input);
}

// The decoder's memory is counted against one budget per decoding. libspng's allocator hooks take
// no context, so the budget of the running decoding is found through the thread.
struct MemoryBudget {
    std::size_t left;
};
thread_local MemoryBudget* current_budget = nullptr;

// Each block carries its size in front, so that freeing gives the budget back.
constexpr std::size_t block_header = alignof(std::max_align_t);

// Returns null when no budget is installed on this thread or the budget is too small, which
// libspng sees as running out of memory. Only the requested size is charged, not the header. The
// comparison with `left` comes first, so the subtraction below cannot wrap.
void* budget_malloc(std::size_t size) {
    MemoryBudget* budget = current_budget;
    if (!budget || size > budget->left || size > SIZE_MAX - block_header) return nullptr;
    auto* block = static_cast<unsigned char*>(std::malloc(size + block_header));
    if (!block) return nullptr;
    std::memcpy(block, &size, sizeof size);
    budget->left -= size;
    // The header is as wide as the strictest fundamental alignment, so the pointer handed out is
    // aligned as one from malloc would be.
    return block + block_header;
}

// The credit goes to whichever budget is current, so a block must be freed under the budget it was
// charged to.
void budget_free(void* pointer) {
    if (!pointer) return;
    auto* block = static_cast<unsigned char*>(pointer) - block_header;
    std::size_t size = 0;
    std::memcpy(&size, block, sizeof size);
    if (current_budget) current_budget->left += size;
    std::free(block);
}

void* budget_calloc(std::size_t count, std::size_t size) {
    // Tested before multiplying, since a wrapped product would give a block smaller than asked
    // for; a zero size skips the division.
    if (size != 0 && count > SIZE_MAX / size) return nullptr;
    void* pointer = budget_malloc(count * size);
    if (pointer) std::memset(pointer, 0, count * size);
    return pointer;
}

// The new block is charged before the old one is given back: growing 10 MiB to 20 MiB needs 20 MiB
// left while the 10 still count. On failure the old block stays valid, as realloc's contract
// demands.
void* budget_realloc(void* pointer, std::size_t size) {
    if (!pointer) return budget_malloc(size);
    auto* block = static_cast<unsigned char*>(pointer) - block_header;
    std::size_t old_size = 0;
    std::memcpy(&old_size, block, sizeof old_size);
    void* grown = budget_malloc(size);
    if (!grown) return nullptr;
    std::memcpy(grown, pointer, std::min(old_size, size));
    budget_free(pointer);
    return grown;
}

spng_alloc budget_allocator{budget_malloc, budget_realloc, budget_calloc, budget_free};

// Restores the pointer it found rather than null, so scopes can nest. It keeps only the budget's
// address, so the budget must outlive it.
struct BudgetScope {
    explicit BudgetScope(MemoryBudget& budget) : previous(current_budget) { current_budget = &budget; }
    ~BudgetScope() { current_budget = previous; }
    MemoryBudget* previous;
};

struct ContextDeleter {
    void operator()(spng_ctx* context) const { spng_ctx_free(context); }
};
using Context = std::unique_ptr<spng_ctx, ContextDeleter>;

// Ancillary chunks (text, colour profiles) may hold at most this much of the decoder's memory.
constexpr std::size_t max_chunk_cache_bytes = 16 * 1024 * 1024;

struct PngSink {
    Bytes* out;
    bool too_large = false;
};

int write_png(spng_ctx*, void* user, void* data, std::size_t length) {
    auto& sink = *static_cast<PngSink*>(user);
    Bytes& out = *sink.out;
    // `out` never grows past the maximum, so this subtraction cannot wrap, whereas adding `length`
    // first could.
    if (length > max_png_bytes - out.size()) {
        sink.too_large = true;
        return SPNG_IO_ERROR;
    }
    // Doubles the capacity up to the maximum, or takes the exact need when that is larger: with
    // capacity 100, size 90 and length 150 it reserves 240, not 200.
    if (out.size() + length > out.capacity())
        out.reserve(std::min(max_png_bytes, std::max(out.capacity() * 2, out.size() + length)));
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    out.insert(out.end(), bytes, bytes + length);
    return 0;
}

}  // namespace

Result<RgbaImage> decode_png(ByteView bytes) {
    // The budget is declared before the context, so the context is freed while it is still current.
    MemoryBudget budget{max_decoder_bytes};
    BudgetScope scope(budget);
    Context context(spng_ctx_new2(&budget_allocator, 0));
    if (!context) return fail(spng_strerror(SPNG_EMEM));
    // The limits must be in place before the header is read below, as that is where libspng
    // applies the side limits.
    spng_set_image_limits(context.get(), max_image_side, max_image_side);
    spng_set_chunk_limits(context.get(), max_png_bytes, max_chunk_cache_bytes);
    spng_set_png_buffer(context.get(), bytes.data(), bytes.size());

    spng_ihdr header{};
    if (spng_get_ihdr(context.get(), &header) != 0) return refuse(image_unreadable_error);
    // Widened to 64 bits, since the product of two 32-bit sides can wrap.
    if (std::uint64_t{header.width} * header.height > max_image_pixels)
        return refuse(image_too_many_pixels_error);
    std::size_t size = 0;
    if (spng_decoded_image_size(context.get(), SPNG_FMT_RGBA8, &size) != 0)
        return refuse(image_unreadable_error);
    // The output buffer does not pass through the allocator hooks, so it is charged here, before
    // it is allocated; the decoder works with what remains. A 100 by 50 image takes 20,000 bytes.
    if (size > budget.left) return refuse(image_unreadable_error);
    budget.left -= size;

    RgbaImage image{header.width, header.height, Bytes(size)};
    // SPNG_DECODE_TRNS applies the tRNS chunk, so transparency stored outside an alpha channel
    // reaches the alpha bytes.
    if (int error =
            spng_decode_image(context.get(), image.pixels.data(), size, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS);
        error != 0)
        return fail(spng_strerror(error), ErrorKind::invalid_input);
    return image;
}

Result<Bytes> encode_png_limited(ByteView rgba, std::uint32_t width, std::uint32_t height) {
    if (width == 0 || height == 0 || rgba.size() != std::uint64_t{width} * height * 4)
        return fail("RGBA pixels do not match the image size");
    Context context(spng_ctx_new(SPNG_CTX_ENCODER));
    if (!context) return fail(spng_strerror(SPNG_EMEM));
    Bytes out;
    PngSink sink{&out};
    spng_set_png_stream(context.get(), write_png, &sink);
    spng_set_option(context.get(), SPNG_IMG_COMPRESSION_LEVEL, 1);
    spng_set_option(context.get(), SPNG_FILTER_CHOICE, SPNG_FILTER_CHOICE_ALL);
    spng_ihdr header{};
    header.width = width;
    header.height = height;
    header.bit_depth = 8;
    header.color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
    if (int error = spng_set_ihdr(context.get(), &header); error != 0) return fail(spng_strerror(error));
    int error =
        spng_encode_image(context.get(), rgba.data(), rgba.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE);
    // Looked at before `error`, because a sink that refuses data also makes the encoder fail, and
    // the caller would then get a general I/O message instead of the size one.
    if (sink.too_large) return refuse(png_too_large_error);
    if (error != 0) return fail(spng_strerror(error));
    return out;
}

}  // namespace quorvel
