/*
 * Turns a request path into a table file and its unpacked body. The path is cut, decoded and tried
 * as several keys in turn; an HTML result also gets a policy built from its script hashes.
 */
#include "quorvel/app/asset_resolver.hpp"

#include "quorvel/app/configuration.hpp"

namespace quorvel::app {
namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

const EmbeddedFile* find_relative(const EmbeddedAssets& assets, std::string_view path) {
    return find_embedded_file(assets, "/" + std::string(path));
}

}  // namespace

// A malformed escape is no error: its percent sign is copied as it stands, so "%4" stays "%4".
std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            const int high = hex_value(text[i + 1]);
            const int low = hex_value(text[i + 2]);
            if (high >= 0 && low >= 0) {
                out.push_back(static_cast<char>(high * 16 + low));
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

const EmbeddedFile* find_asset(const EmbeddedAssets& assets, std::string_view request_path) {
    // Cut before decoding, so that an escaped "%3F" stays part of the name.
    request_path = request_path.substr(0, request_path.find_first_of("?#"));
    if (request_path.ends_with('/')) request_path.remove_suffix(1);
    std::string path = percent_decode(request_path);
    if (path.empty()) {
        path = "index.html";
    } else if (path.front() == '/') {
        path.erase(0, 1);
    }
    // For "/docs/" the keys tried are /docs, /docs.html, /docs/index.html and at last /index.html,
    // which answers unknown paths.
    for (const std::string& candidate :
         {path, path + ".html", path + "/index.html", std::string("index.html")}) {
        if (const auto* file = find_relative(assets, candidate)) return file;
    }
    return nullptr;
}

Result<ServedFile> resolve_asset(const EmbeddedAssets& assets, std::string_view request_path) {
    const EmbeddedFile* file = find_asset(assets, request_path);
    // Reached only when the table lacks /index.html too.
    if (file == nullptr)
        return fail("the web front end is not built into this program", ErrorKind::not_found);
    auto body = decompress_file(*file);
    if (!body) return std::unexpected(std::move(body.error()));
    ServedFile served{file->key, file->content_type, std::move(*body), std::nullopt};
    if (file->key.ends_with(".html")) {
        served.content_security_policy = content_security_policy(page_script_hash_list(assets, file->key));
    }
    return served;
}

}  // namespace quorvel::app
