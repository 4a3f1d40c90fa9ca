// The basic URL parser of the WHATWG URL Standard for an absolute URL: no base URL and no state
// override, so the relative states never run and a text without a scheme fails. The states keep the
// standard's names and order, so each can be read against it.
#include <cstdint>
#include <limits>
#include <string>

#include "links/percent_encoding.hpp"
#include "links/url.hpp"
#include "links/url_host.hpp"

namespace quorvel::links {

namespace {

// What the next code point means. A special scheme other than file goes through the slashes to
// authority, host, perhaps port, path_start and path; file has states of its own, and a scheme
// with no slash after it goes to opaque_path.
enum class State {
    scheme_start,
    scheme,
    path_or_authority,
    special_authority_slashes,
    special_authority_ignore_slashes,
    authority,
    host,
    port,
    file,
    file_slash,
    file_host,
    path_start,
    path,
    opaque_path,
    query,
    fragment,
};

constexpr char32_t eof = 0xFFFFFFFF;  // no code point has this value

// Gives nothing for "file" and for non-special schemes, so port_state keeps any port it reads for
// a scheme without a default.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

bool is_c0_control_or_space(char32_t c) {
    return c <= 0x20;
}

// Takes both "C:" and "C|"; path_state rewrites the second form to the first.
bool is_windows_drive_letter(std::string_view s) {
    return s.size() == 2 && is_ascii_alpha(static_cast<unsigned char>(s[0])) && (s[1] == ':' || s[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view s) {
    return is_windows_drive_letter(s) && s[1] == ':';
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(static_cast<unsigned char>(a[i])) != ascii_lower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

// The segment is compared as it is written, so an escaped dot counts as a dot although it is never
// decoded.
bool is_single_dot_segment(std::string_view s) {
    return s == "." || equals_ignoring_ascii_case(s, "%2e");
}

bool is_double_dot_segment(std::string_view s) {
    return s == ".." || equals_ignoring_ascii_case(s, ".%2e") || equals_ignoring_ascii_case(s, "%2e.") ||
           equals_ignoring_ascii_case(s, "%2e%2e");
}

// Removes the last segment, except that a file URL keeps the drive letter it starts with.
void shorten_path(Url& url) {
    if (url.scheme == "file" && url.path.size() == 1 && is_normalized_windows_drive_letter(url.path[0]))
        return;
    if (!url.path.empty()) url.path.pop_back();
}

// Leading and trailing C0 controls and spaces go, then every tab and newline anywhere.
std::u32string prepare_input(std::string_view text) {
    // Decoding comes first, so that trimming, filtering and the parser's pointer all work on whole
    // code points.
    std::u32string decoded = decode_utf8(text);
    std::size_t begin = 0, end = decoded.size();
    while (begin < end && is_c0_control_or_space(decoded[begin])) ++begin;
    while (end > begin && is_c0_control_or_space(decoded[end - 1])) --end;
    std::u32string input;
    input.reserve(end - begin);
    for (std::size_t i = begin; i < end; ++i) {
        char32_t c = decoded[i];
        if (c != U'\t' && c != U'\n' && c != U'\r') input.push_back(c);
    }
    return input;
}

// A state machine for one text. The states share buffer_, and each one that fills it empties it
// before the next state collects there; path segments gather in segment_ instead. The flags are
// never reset and run moves url_ out, so an object serves for one run.
class Parser {
  public:
    explicit Parser(std::u32string input) : input_(std::move(input)) {}

    // Gives step each code point and then eof, which lets the open state finish its part. A state
    // may move pointer_ back to have code points read again, or forward to skip one.
    Result<Url> run() {
        const auto length = static_cast<std::ptrdiff_t>(input_.size());
        for (pointer_ = 0;; ++pointer_) {
            const char32_t c = pointer_ < length ? input_[static_cast<std::size_t>(pointer_)] : eof;
            if (auto st = step(c); !st) return std::unexpected(st.error());
            if (pointer_ >= length) break;
        }
        return std::move(url_);
    }

  private:
    // The text after the current code point starts with `prefix`.
    bool remaining_starts_with(std::u32string_view prefix) const {
        // After the last code point this equals the size, and substr gives an empty view that
        // matches no slash.
        const auto from = static_cast<std::size_t>(pointer_ + 1);
        return from <= input_.size() && std::u32string_view(input_).substr(from).starts_with(prefix);
    }

    // After a slash, `next`; anything else is the path's first code point, read again there.
    void slash_or_path(bool slash, State next) {
        if (slash) {
            state_ = next;
        } else {
            state_ = State::path;
            // run adds one after each step, so taking one off here presents the same code point to
            // the new state.
            --pointer_;
        }
    }

    void start_query() {
        // An empty query is not the same as none: "foo:/a?" keeps its "?" when serialized.
        url_.query.emplace();
        state_ = State::query;
    }

    void start_fragment() {
        url_.fragment.emplace();
        state_ = State::fragment;
    }

    // The buffer as the URL's host (opaque for a non-special scheme), then `next`.
    Status take_host(State next) {
        auto host = parse_host(buffer_, !url_.special());
        if (!host) return std::unexpected(host.error());
        url_.host = std::move(*host);
        buffer_.clear();
        state_ = next;
        return {};
    }

    Status step(char32_t c) {
        switch (state_) {
            case State::scheme_start:
                if (!is_ascii_alpha(c)) return fail("the text has no scheme");
                buffer_.push_back(ascii_lower(c));
                state_ = State::scheme;
                return {};
            case State::scheme:
                return scheme_state(c);
            case State::path_or_authority:
                slash_or_path(c == U'/', State::authority);
                return {};
            case State::special_authority_slashes:
                // The slashes after a special scheme are optional. "http:x" has none, so the code
                // point is given back, and the next state skips whatever run of "/" and "\" there
                // is.
                if (c == U'/' && remaining_starts_with(U"/")) {
                    ++pointer_;
                } else {
                    --pointer_;
                }
                state_ = State::special_authority_ignore_slashes;
                return {};
            case State::special_authority_ignore_slashes:
                if (c != U'/' && c != U'\\') {
                    state_ = State::authority;
                    --pointer_;
                }
                return {};
            case State::authority:
                return authority_state(c);
            case State::host:
                return host_state(c);
            case State::port:
                return port_state(c);
            case State::file:
                url_.scheme = "file";
                url_.host = UrlHost{HostKind::empty, ""};
                slash_or_path(c == U'/' || c == U'\\', State::file_slash);
                return {};
            case State::file_slash:
                slash_or_path(c == U'/' || c == U'\\', State::file_host);
                return {};
            case State::file_host:
                return file_host_state(c);
            case State::path_start:
                path_start_state(c);
                return {};
            case State::path:
                path_state(c);
                return {};
            case State::opaque_path:
                if (c == U'?') {
                    start_query();
                } else if (c == U'#') {
                    start_fragment();
                } else if (c != eof) {
                    append_percent_encoded(*url_.opaque_path, c, EncodeSet::c0_control);
                }
                return {};
            case State::query:
                if (c == U'#') {
                    start_fragment();
                } else if (c != eof) {
                    append_percent_encoded(*url_.query, c,
                                           url_.special() ? EncodeSet::special_query : EncodeSet::query);
                }
                return {};
            case State::fragment:
                // Only the end of the text ends a fragment, so a second "#" is part of it.
                if (c != eof) append_percent_encoded(*url_.fragment, c, EncodeSet::fragment);
                return {};
        }
        return {};
    }

    Status scheme_state(char32_t c) {
        if (is_ascii_alpha(c) || is_ascii_digit(c) || c == U'+' || c == U'-' || c == U'.') {
            buffer_.push_back(ascii_lower(c));
            return {};
        }
        // With no base URL, a text whose first ":" does not end a scheme cannot be parsed.
        if (c != U':') return fail("the text has no scheme");
        // The cast loses nothing: only ASCII letters, digits, "+", "-" and "." get into the
        // buffer.
        for (char32_t s : buffer_) url_.scheme.push_back(static_cast<char>(s));
        buffer_.clear();
        // "file" has to be tested before special(), which is true for it as well.
        if (url_.scheme == "file") {
            state_ = State::file;
        } else if (url_.special()) {
            state_ = State::special_authority_slashes;
        } else if (remaining_starts_with(U"/")) {
            state_ = State::path_or_authority;
            ++pointer_;
        } else {
            // Must be set before the state changes, since opaque_path appends through the optional
            // without testing it.
            url_.opaque_path.emplace();
            state_ = State::opaque_path;
        }
        return {};
    }

    // Whether the text is user info or a host is known only at an "@" or at the end of the
    // authority, so it is collected first. An "@" moves it to the user info; the end sends the
    // pointer back for host_state to read it again.
    Status authority_state(char32_t c) {
        if (c == U'@') {
            // Everything up to the last "@" is user info; an earlier "@" belongs to it.
            if (at_sign_seen_) buffer_.insert(0, U"%40");
            at_sign_seen_ = true;
            // For "a@b@h" the first "@" puts "a" in the username and the second adds "%40b", which
            // gives "a%40b".
            for (char32_t code_point : buffer_) {
                // Only the first ":" separates. The flag outlives the "@", so text after a further
                // "@" still goes to the password.
                if (code_point == U':' && !password_token_seen_) {
                    password_token_seen_ = true;
                    continue;
                }
                append_percent_encoded(password_token_seen_ ? url_.password : url_.username, code_point,
                                       EncodeSet::userinfo);
            }
            buffer_.clear();
        } else if (c == eof || c == U'/' || c == U'?' || c == U'#' || (url_.special() && c == U'\\')) {
            if (at_sign_seen_ && buffer_.empty()) return fail("the URL has user info but no host");
            pointer_ -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
            buffer_.clear();
            state_ = State::host;
        } else {
            buffer_.push_back(c);
        }
        return {};
    }

    Status host_state(char32_t c) {
        // In "[::1]:80" the colons inside the brackets belong to the address, and only the one
        // after "]" starts a port.
        if (c == U':' && !inside_brackets_) {
            if (buffer_.empty()) return fail("the URL has a port but no host");
            return take_host(State::port);
        } else if (c == eof || c == U'/' || c == U'?' || c == U'#' || (url_.special() && c == U'\\')) {
            --pointer_;
            if (url_.special() && buffer_.empty()) return fail("the URL has no host");
            return take_host(State::path_start);
        } else {
            if (c == U'[') inside_brackets_ = true;
            if (c == U']') inside_brackets_ = false;
            buffer_.push_back(c);
        }
        return {};
    }

    Status port_state(char32_t c) {
        if (is_ascii_digit(c)) {
            buffer_.push_back(c);
            return {};
        }
        if (c == eof || c == U'/' || c == U'?' || c == U'#' || (url_.special() && c == U'\\')) {
            if (!buffer_.empty()) {
                std::uint32_t port = 0;
                for (char32_t digit : buffer_) {
                    port = port * 10 + (digit - U'0');
                    // Tested after each digit, so the sum never passes 655359 and cannot overflow
                    // however many digits follow. Leading zeros keep it at 0.
                    if (port > std::numeric_limits<std::uint16_t>::max())
                        return fail("the port is above 65535");
                }
                auto value = static_cast<std::uint16_t>(port);
                // An empty optional equals no number, so a scheme without a default port takes the
                // other branch.
                if (value == default_port(url_.scheme)) {
                    url_.port.reset();
                } else {
                    url_.port = value;
                }
                buffer_.clear();
            }
            state_ = State::path_start;
            --pointer_;
            return {};
        }
        return fail("the port is not a number");
    }

    Status file_host_state(char32_t c) {
        if (c != eof && c != U'/' && c != U'\\' && c != U'?' && c != U'#') {
            buffer_.push_back(c);
            return {};
        }
        // The code point that ended the host is given back here, because each state that can
        // follow has to read it.
        --pointer_;
        if (buffer_.size() == 2 && is_ascii_alpha(buffer_[0]) && (buffer_[1] == U':' || buffer_[1] == U'|')) {
            // "file://C:/x" names a drive, not a host: the letter and its ":" or "|" (ASCII, which
            // the path keeps as it is) start the first segment.
            for (char32_t letter : buffer_) segment_.push_back(static_cast<char>(letter));
            buffer_.clear();
            state_ = State::path;
            return {};
        }
        if (buffer_.empty()) {
            url_.host = UrlHost{HostKind::empty, ""};
            state_ = State::path_start;
            return {};
        }
        // File hosts are read as domains and not as opaque text. No port is split off, so a ":"
        // left in the buffer makes parse_host refuse it.
        auto host = parse_host(buffer_, false);
        if (!host) return std::unexpected(host.error());
        // Compared after parsing, which has already lower-cased the name, so "LOCALHOST" matches
        // too.
        if (host->text == "localhost") host = UrlHost{HostKind::empty, ""};
        url_.host = std::move(*host);
        buffer_.clear();
        state_ = State::path_start;
        return {};
    }

    void path_start_state(char32_t c) {
        if (url_.special()) {
            state_ = State::path;
            if (c != U'/' && c != U'\\') --pointer_;
        } else if (c == U'?') {
            start_query();
        } else if (c == U'#') {
            start_fragment();
        } else if (c != eof) {
            state_ = State::path;
            if (c != U'/') --pointer_;
        }
    }

    // Gathers one segment and files it at a slash, "?", "#" or eof. A "\" separates only in
    // special URLs; elsewhere it is an ordinary character.
    void path_state(char32_t c) {
        const bool slash = c == U'/' || (url_.special() && c == U'\\');
        if (c != eof && !slash && c != U'?' && c != U'#') {
            append_percent_encoded(segment_, c, EncodeSet::path);
            return;
        }
        if (is_double_dot_segment(segment_)) {
            shorten_path(url_);
            // Dots at the end of the path leave an empty segment, which keeps the final slash:
            // "/a/b/.." shortens to "a" and gives "/a/". When a slash follows, the next segment
            // takes that place.
            if (!slash) url_.path.emplace_back();
        } else if (is_single_dot_segment(segment_)) {
            if (!slash) url_.path.emplace_back();
        } else {
            // Only the first segment can be a drive. Writing "C|" as "C:" here is what lets
            // shorten_path recognize it and keep it.
            if (url_.scheme == "file" && url_.path.empty() && is_windows_drive_letter(segment_))
                segment_[1] = ':';
            url_.path.push_back(segment_);
        }
        segment_.clear();
        if (c == U'?') {
            start_query();
        } else if (c == U'#') {
            start_fragment();
        }
    }

    std::u32string input_;
    // Index in input_ of the code point being read; it equals the length while eof is read.
    std::ptrdiff_t pointer_ = 0;
    State state_ = State::scheme_start;
    Url url_;
    std::u32string buffer_;  // scheme, authority, host and port code points
    std::string segment_;    // the path segment being read, percent-encoded
    bool at_sign_seen_ = false;
    bool inside_brackets_ = false;
    bool password_token_seen_ = false;
};

}  // namespace

// Decides more than the slashes: whether "\" separates, whether the host is a domain, whether it
// may be empty and how the query is encoded. The scheme must be complete before the states ask.
bool Url::special() const {
    return scheme == "http" || scheme == "https" || scheme == "file" || scheme == "ftp" || scheme == "ws" ||
           scheme == "wss";
}

Result<Url> parse_absolute_url(std::string_view text) {
    if (text.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
        return fail("the text is too long");
    // Each text gets a new Parser, as its flags and buffers are not set back.
    return Parser(prepare_input(text)).run();
}

}  // namespace quorvel::links
