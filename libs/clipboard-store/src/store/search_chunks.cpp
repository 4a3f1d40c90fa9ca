/*
 * Turns text into the characters that bitmaps are built from, and moves the bitmaps of one chunk
 * between memory and the search_bitmaps table. A chunk is read whole into a map from key to bits;
 * after changes, the map as loaded and the map as wanted go back together, and just the
 * differences are written. Each bitmap is stored in one of two encodings, told apart on reading by
 * the blob's length alone. Nothing here opens a transaction, so a caller that needs a chunk's
 * writes to land together has to hold one.
 */
#include "search_chunks.hpp"

#include <bit>

namespace quorvel::store_detail {
namespace {

// The data bits of a lead byte 0xc0..0xff, as SQLite's UTF-8 reader takes them.
constexpr unsigned char lead_bits[64] = {
    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f,
    0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f,
    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f,
    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x00, 0x01, 0x02, 0x03, 0x00, 0x01, 0x00, 0x00,
};

// Fills ?1 and ?2 and leaves later parameters to the caller. The value keeps its storage type
// because SQLite never treats a blob and a text as equal, even with the same bytes.
void bind_key(sqlite::Statement& stmt, const BitmapKey& key) {
    stmt.bind(1, key.feature);
    if (key.is_gram()) {
        stmt.bind(2, key.gram);
    } else if (key.blob) {
        stmt.bind(2, ByteView(reinterpret_cast<const std::uint8_t*>(key.bytes.data()), key.bytes.size()));
    } else {
        stmt.bind(2, std::string_view(key.bytes));
    }
}

}  // namespace

std::uint32_t LikeReader::next() {
    if (at_ == end_) return 0;
    std::uint32_t c = *at_++;
    if (c >= 0xc0) {
        // For example, C3 89 gives 0x03, then (0x03 << 6) + 0x09 = 0xC9. The loop takes every
        // continuation byte that follows, whatever length the lead byte announces.
        c = lead_bits[c - 0xc0];
        while (at_ != end_ && (*at_ & 0xc0) == 0x80) c = (c << 6) + (0x3f & *at_++);
        // A multi-byte form of an ASCII value also becomes U+FFFD: C1 81 would give 0x41. So C0 80
        // does not end the text; only a real zero byte does.
        if (c < 0x80 || (c & 0xFFFFF800) == 0xD800 || (c & 0xFFFFFFFE) == 0xFFFE) c = 0xFFFD;
    }
    if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
    // Moving to the end makes each later call return 0 too, so nothing after the zero character is
    // read.
    if (c == 0) at_ = end_;
    return c;
}

std::uint64_t ChunkBits::count() const {
    std::uint64_t n = 0;
    for (std::uint64_t w : words) n += static_cast<std::uint64_t>(std::popcount(w));
    return n;
}

std::string ChunkBits::encode() const {
    std::string out;
    // The comparison must stay strict: 63 rows take 126 bytes, but 64 offsets would take 128, the
    // length by which decode recognises a full bitmap.
    if (count() * 2 < bitmap_chunk_rows / 8) {
        for (std::size_t i = 0; i < words.size(); ++i) {
            for (std::uint64_t w = words[i]; w; w &= w - 1) {
                // Bit 44 of word 4 is offset 300 (0x012C), stored as 2C 01. Clearing the lowest
                // set bit each round yields the offsets in ascending order.
                auto offset = static_cast<unsigned>(i * 64 + static_cast<std::size_t>(std::countr_zero(w)));
                out += static_cast<char>(offset & 0xff);
                out += static_cast<char>(offset >> 8);
            }
        }
        return out;
    }
    for (std::uint64_t w : words) {
        // Shifting the bytes out, lowest first, keeps the stored form independent of the machine's
        // byte order.
        for (int b = 0; b < 8; ++b) out += static_cast<char>(w >> (8 * b) & 0xff);
    }
    return out;
}

ChunkBits ChunkBits::decode(const unsigned char* bits, std::size_t size) {
    ChunkBits chunk;
    if (size == bitmap_chunk_rows / 8) {
        for (std::size_t i = 0; i < size; ++i) chunk.words[i / 8] |= std::uint64_t{bits[i]} << (8 * (i % 8));
    } else {
        // An empty blob reads nothing, so a null pointer with size 0 gives an empty chunk; an odd
        // last byte is ignored.
        for (std::size_t i = 0; i + 1 < size; i += 2) {
            unsigned offset = bits[i] | unsigned{bits[i + 1]} << 8;
            // A larger offset would make set write past the end of the words.
            if (offset < bitmap_chunk_rows) chunk.set(offset);
        }
    }
    return chunk;
}

BitmapKey value_key(Feature feature, sqlite3_stmt* stmt, int column) {
    BitmapKey key;
    key.feature = static_cast<std::int64_t>(feature);
    // The type is read first, because sqlite3_column_text may convert the value, after which its
    // reported type is undefined.
    key.blob = sqlite3_column_type(stmt, column) == SQLITE_BLOB;
    const void* data = key.blob ? sqlite3_column_blob(stmt, column) : sqlite3_column_text(stmt, column);
    // SQLite returns a null pointer for a zero-length blob; the bytes then stay empty.
    if (data)
        key.bytes.assign(static_cast<const char*>(data),
                         static_cast<std::size_t>(sqlite3_column_bytes(stmt, column)));
    return key;
}

Result<ChunkMap> load_chunk(sqlite3* db, std::int64_t chunk) {
    ChunkMap map;
    QUORVEL_TRY_ASSIGN(
        auto stmt,
        sqlite::prepare(db, "SELECT feature, value, bits FROM search_bitmaps WHERE chunk = ?1", chunk));
    sqlite3_stmt* h = stmt.handle();
    QUORVEL_TRY(stmt.for_each_row([&]() -> Status {
        BitmapKey key;
        key.feature = sqlite3_column_int64(h, 0);
        if (key.is_gram()) {
            key.gram = sqlite3_column_int64(h, 1);
        } else {
            key = value_key(static_cast<Feature>(key.feature), h, 1);
        }
        map[key] = ChunkBits::decode(static_cast<const unsigned char*>(sqlite3_column_blob(h, 2)),
                                     static_cast<std::size_t>(sqlite3_column_bytes(h, 2)));
        return {};
    }));
    return map;
}

// `before` must hold what the table has now, since a bitmap equal to its entry there is skipped.
// The first failure ends the call, with earlier writes already made.
Result<std::size_t> store_chunk(sqlite3* db, std::int64_t chunk, const ChunkMap& before,
                                const ChunkMap& after) {
    static const ChunkBits none;
    std::size_t written = 0;
    auto write = [&](const BitmapKey& key, const ChunkBits& bits) -> Status {
        auto old = before.find(key);
        // A key absent from `before` counts as empty, so an empty bitmap for a new key writes
        // nothing.
        if ((old == before.end() ? none : old->second) == bits) return {};
        ++written;
        // A bitmap that lost its last bit has its row deleted, not stored as an empty blob.
        if (bits.empty()) {
            QUORVEL_TRY_ASSIGN(
                auto stmt,
                sqlite::Statement::prepare(
                    db, "DELETE FROM search_bitmaps WHERE feature = ?1 AND value = ?2 AND chunk = ?3"));
            bind_key(stmt, key);
            return stmt.bind(3, chunk).run();
        }
        QUORVEL_TRY_ASSIGN(auto stmt,
                           sqlite::Statement::prepare(db,
                                                      "INSERT OR REPLACE INTO search_bitmaps (feature,"
                                                      " value, chunk, bits) VALUES (?1, ?2, ?3, ?4)"));
        bind_key(stmt, key);
        std::string encoded = bits.encode();
        return stmt.bind(3, chunk)
            .bind(4, ByteView(reinterpret_cast<const std::uint8_t*>(encoded.data()), encoded.size()))
            .run();
    };
    for (const auto& [key, bits] : after) QUORVEL_TRY(write(key, bits));
    // Keys that `after` dropped altogether are compared with the empty bitmap, which deletes their
    // rows.
    for (const auto& [key, bits] : before) {
        if (!after.contains(key)) QUORVEL_TRY(write(key, none));
    }
    return written;
}

}  // namespace quorvel::store_detail
