#pragma once
// The web front end as the program carries it: a table of files, each compressed on its own as a
// Brotli stream, generated from the web build output when the program is built. Nothing of it is
// read from disk at run time.
#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "quorvel/support/bytes.hpp"
#include "quorvel/support/error.hpp"

namespace quorvel::app {

struct EmbeddedFile {
    std::string_view key;           // path from the build output's root, with a leading "/"
    std::string_view content_type;  // the Content-Type value the file is served with
    std::size_t served_size = 0;    // its size after decompression
    ByteView stored;                // one complete Brotli stream
};

// The hashes of the inline scripts of one HTML file.
struct PageScriptHashes {
    std::string_view key;
    std::span<const std::string_view> hashes;
};

struct EmbeddedAssets {
    std::span<const EmbeddedFile> files;
    // "'sha256-…'" of every script file, in the order the page's policy lists them.
    std::span<const std::string_view> script_hashes;
    std::span<const PageScriptHashes> page_script_hashes;
};

// The table built into this program. A build configured without the web front end carries an
// empty one (its resolver then answers every request with a failure).
EmbeddedAssets embedded_assets();

// The entry with exactly this key, or null.
const EmbeddedFile* find_embedded_file(const EmbeddedAssets& assets, std::string_view key);

// The file's bytes, decompressed anew on every call. A stored stream that is damaged, cut short or
// decompresses to another size than the table records fails with the decompressor's error.
Result<Bytes> decompress_file(const EmbeddedFile& file);

// What a page's policy adds to script-src: every script hash, then that page's own inline-script
// hashes.
std::vector<std::string_view> page_script_hash_list(const EmbeddedAssets& assets, std::string_view key);

}  // namespace quorvel::app
