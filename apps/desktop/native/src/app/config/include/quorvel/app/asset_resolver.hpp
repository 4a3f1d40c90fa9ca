#pragma once
// Serving the embedded front end to the web view: which file a request path yields and with which
// headers. Only the in-memory table is consulted, never a path on disk.
#include <optional>
#include <string>
#include <string_view>

#include "quorvel/app/embedded_assets.hpp"
#include "quorvel/support/bytes.hpp"
#include "quorvel/support/error.hpp"

namespace quorvel::app {

struct ServedFile {
    std::string_view key;           // the table entry that answered
    std::string_view content_type;  // the Content-Type header
    Bytes body;
    // The Content-Security-Policy header: set for HTML files only.
    std::optional<std::string> content_security_policy;
};

// Percent-decodes a path: every "%" followed by two hexadecimal digits becomes that byte; any other
// "%" stays as it is.
std::string percent_decode(std::string_view text);

// The table entry a request path yields. A query or fragment in the path never selects a file. The
// path loses one trailing "/" and is percent-decoded; empty means "index.html", otherwise its
// leading "/" goes. Then the path, the path + ".html", the path + "/index.html" and finally
// "index.html" are tried, so every path of an intact table finds a file; null only when the table
// holds no page at all.
const EmbeddedFile* find_asset(const EmbeddedAssets& assets, std::string_view request_path);

// Answers one request: the file find_asset chose, decompressed anew, with its content type, and for
// an HTML file the page's security policy with the table's script hashes in script-src. Fails when
// the table holds no page, or with the decompressor's error for a damaged stream.
Result<ServedFile> resolve_asset(const EmbeddedAssets& assets, std::string_view request_path);

}  // namespace quorvel::app
