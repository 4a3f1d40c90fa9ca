#include "commands/open_web_link.hpp"

#include "commands/answer_try.hpp"
#include "links/url.hpp"
#include "quorvel/support/unicode.hpp"

namespace quorvel::desktop::commands {

namespace {

// U+0000 to U+001F, U+007F, and U+0080 to U+009F (C2 80 to C2 9F in UTF-8, which the bridge's JSON
// reader has already checked).
bool holds_control_character(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x20 || byte == 0x7F) return true;
        if (byte == 0xC2 && i + 1 < text.size()) {
            const auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9F) return true;
        }
    }
    return false;
}

asio::awaitable<CommandAnswer> open_web_link(App& app, Arguments args) {
    auto url = args.required<std::string>("url");
    QUORVEL_CO_TRY(url);
    auto job = [&urls = app.platform().urls, text = std::move(*url)] {
        return open_link_in_browser(urls, text);
    };
    auto running = run_job<void>(app, std::move(job));
    JobResult<void> opened = co_await std::move(running);
    QUORVEL_CO_TRY(opened);
    co_return CommandAnswer::null();
}

}  // namespace

JobResult<void> open_link_in_browser(platform::UrlOpener& urls, std::string_view text) {
    if (text.size() > max_link_bytes || holds_control_character(text))
        return std::unexpected(std::string(link_text::unusable));
    auto url = links::parse_absolute_url(trim_white_space(text));
    if (!url) return std::unexpected(std::string(link_text::unparsable));
    if ((url->scheme != "http" && url->scheme != "https") || !url->host)
        return std::unexpected(std::string(link_text::not_web));
    // The desktop's own reason is not shown: the page has one text for every refusal.
    if (!urls.open(links::serialize(*url))) return std::unexpected(std::string(link_text::browser_failed));
    return {};
}

void start_open_web_link(App& app, platform::Invocation invocation) {
    start_command_task(app, std::move(invocation), open_web_link);
}

}  // namespace quorvel::desktop::commands
