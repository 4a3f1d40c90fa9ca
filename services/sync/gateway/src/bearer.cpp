/*
 * Signs and reads the gateway's bearer tokens and loads the key that both steps use. sign_bearer
 * writes a fixed header and a payload and signs their encoded text; read_bearer goes the other way
 * and checks form, header and signature before it looks at the payload. It does not compare the
 * expiry with a clock, so a caller must not take a bearer that reads back for one that is still
 * current. load_signing_key makes the key file if it is absent, then puts a new file through the
 * same checks as an old one.
 */
#include "bearer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>

#include "crypto.hpp"
#include "json_gate.hpp"

namespace quorvel::sync {
namespace {

// read_bearer compares the decoded header with this text byte for byte, so a change here, even in
// spacing, makes it refuse the bearers already issued.
constexpr std::string_view header_json = R"({"alg":"HS256","typ":"JWT"})";

// One refusal for each failed check, so the reply does not tell which one failed.
std::unexpected<Refusal> invalid_token() {
    return refuse(401, "INVALID_TOKEN", "The bearer token is not valid");
}

// A time a bearer may carry: a whole number of seconds well inside what the database counts in
// milliseconds.
bool read_time(const nlohmann::json& payload, const char* name, std::int64_t& out) {
    auto member = payload.find(name);
    if (member == payload.end() || !member->is_number_integer()) return false;
    out = member->get<std::int64_t>();
    // The upper bound is 10^11 seconds, or 10^14 milliseconds, which fits easily in 64 bits. A
    // value such as 2.5 or 1e30 is parsed as a floating-point number and has already been refused
    // above.
    return out >= 0 && out < 100'000'000'000;
}

std::string system_error(const std::string& what, const std::filesystem::path& path) {
    return what + " " + path.string() + ": " + std::strerror(errno);
}

}  // namespace

// The signature covers the encoded header, the dot and the encoded payload, exactly as sent. The
// session id is written for users alone.
std::string sign_bearer(std::string_view key, const Bearer& bearer) {
    nlohmann::ordered_json payload;
    payload["sub"] = bearer.subject;
    payload["role"] = bearer.role == BearerRole::user ? "authenticated" : "anonymous";
    if (bearer.role == BearerRole::user) payload["sid"] = bearer.session;
    payload["iat"] = bearer.issued_at;
    payload["exp"] = bearer.expires_at;
    std::string signed_part = base64url(header_json) + "." + base64url(payload.dump());
    return signed_part + "." + base64url(hmac_sha256(key, signed_part));
}

Outcome<Bearer> read_bearer(std::string_view key, std::string_view token) {
    auto first = token.find('.');
    auto second = first == std::string_view::npos ? first : token.find('.', first + 1);
    // Exactly two dots are allowed. In "a.b.c" they are at 1 and 3, and the parts are cut around
    // them.
    if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
        return invalid_token();
    }
    auto header = decode_base64url(token.substr(0, first));
    auto payload_text = decode_base64url(token.substr(first + 1, second - first - 1));
    auto signature = decode_base64url(token.substr(second + 1));
    // The header must be the one this gateway writes, so no other algorithm (nor "none") is read.
    if (!header || !payload_text || !signature || *header != header_json) return invalid_token();
    // Computed over the token's own characters, not over a re-encoded payload, so member order and
    // spacing cannot matter. Nothing in the payload is parsed until this has passed.
    if (!equal_in_constant_time(*signature, hmac_sha256(key, token.substr(0, second))))
        return invalid_token();
    // The parser alone would keep the last of two members of the same name without complaint, so
    // the text passes this check first.
    if (!check_json_text(*payload_text)) return invalid_token();
    auto payload = nlohmann::json::parse(*payload_text, nullptr, false);
    if (!payload.is_object()) return invalid_token();

    Bearer bearer;
    auto subject = payload.find("sub");
    auto role = payload.find("role");
    if (subject == payload.end() || !subject->is_string() || role == payload.end() || !role->is_string() ||
        !read_time(payload, "iat", bearer.issued_at) || !read_time(payload, "exp", bearer.expires_at)) {
        return invalid_token();
    }
    bearer.subject = subject->get<std::string>();
    if (!is_uuid_text(bearer.subject)) return invalid_token();
    // A user must carry a session id in UUID form. For an anonymous bearer a "sid" is not read and
    // the session stays empty.
    if (*role == "authenticated") {
        auto session = payload.find("sid");
        if (session == payload.end() || !session->is_string()) return invalid_token();
        bearer.session = session->get<std::string>();
        if (!is_uuid_text(bearer.session)) return invalid_token();
    } else if (*role == "anonymous") {
        bearer.role = BearerRole::anonymous;
    } else {
        return invalid_token();
    }
    return bearer;
}

std::expected<std::string, std::string> load_signing_key(const std::filesystem::path& path) {
    // O_NOFOLLOW makes the open fail on a symbolic link with an error other than ENOENT, so a link
    // at this path is reported and no key is made.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0 && errno == ENOENT) {
        // Written whole under a temporary name and linked into place, so another gateway starting
        // at the same moment either makes the key or reads the complete one.
        auto key = random_bytes(32);
        auto name = random_bytes(8);
        if (!key || !name) return std::unexpected("cannot draw random bytes for the signing key");
        std::string text = base64url(*key) + "\n";
        wipe(*key);
        auto temporary = path;
        temporary += ".tmp-" + to_hex(*name);
        // O_EXCL refuses a name that already exists, and the file has its narrow mode from the
        // moment it is created.
        int out = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (out < 0) return std::unexpected(system_error("cannot create", temporary));
        bool written =
            ::write(out, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(out) == 0;
        ::close(out);
        wipe(text);
        if (!written) {
            ::unlink(temporary.c_str());
            return std::unexpected(system_error("cannot write", temporary));
        }
        // link fails when the name is taken, where rename would replace the other gateway's key.
        // The one that comes second gets EEXIST, drops its own key and reads the first one's
        // below.
        int linked = ::link(temporary.c_str(), path.c_str());
        // Kept because unlink may overwrite errno.
        int link_error = errno;
        ::unlink(temporary.c_str());
        if (linked != 0 && link_error != EEXIST) {
            errno = link_error;
            return std::unexpected(system_error("cannot create", path));
        }
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    }
    if (fd < 0) return std::unexpected(system_error("cannot open", path));
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(fd);
        return std::unexpected(path.string() + " is not a regular file");
    }
    // Any group or other bit refuses the file: 0640 & 077 is 040, while 0600 and 0400 give 0. The
    // mode is that of the opened file, the same one that is read below.
    if ((status.st_mode & 077) != 0) {
        ::close(fd);
        return std::unexpected(path.string() + " may be read by others; it must have mode 0600");
    }
    // A 32-byte key is 43 characters and a newline, 44 bytes, so 128 leaves ample room.
    std::string text(128, '\0');
    ssize_t count = ::read(fd, text.data(), text.size());
    ::close(fd);
    if (count < 0) return std::unexpected(system_error("cannot read", path));
    text.resize(static_cast<std::size_t>(count));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    auto key = decode_base64url(text);
    wipe(text);
    if (!key || key->size() != 32) return std::unexpected(path.string() + " does not hold a 32-byte key");
    return *key;
}

}  // namespace quorvel::sync
