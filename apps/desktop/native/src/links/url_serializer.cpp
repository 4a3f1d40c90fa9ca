#include "links/url.hpp"

namespace quorvel::links {

std::string serialize(const Url& url) {
    std::string out = url.scheme + ":";
    if (url.host) {
        out += "//";
        if (!url.username.empty() || !url.password.empty()) {
            out += url.username;
            if (!url.password.empty()) out += ":" + url.password;
            out += "@";
        }
        out += url.host->text;
        if (url.port) out += ":" + std::to_string(*url.port);
    }
    if (url.opaque_path) {
        out += *url.opaque_path;
    } else {
        // Without a host, a path that starts with an empty segment would read back as "//host".
        if (!url.host && url.path.size() > 1 && url.path[0].empty()) out += "/.";
        for (const std::string& segment : url.path) out += "/" + segment;
    }
    if (url.query) out += "?" + *url.query;
    if (url.fragment) out += "#" + *url.fragment;
    return out;
}

}  // namespace quorvel::links
