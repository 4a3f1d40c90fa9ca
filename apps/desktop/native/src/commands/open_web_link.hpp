#pragma once
// "open_web_link" {url}: opens an http or https link in the user's default browser. The link is
// checked and parsed here as a browser would read it, and the browser is handed the parser's
// serialization, never the text the page sent. The job takes no lock and does not wait for the
// browser.
#include <cstddef>
#include <string_view>

#include "app/app.hpp"
#include "commands/frame.hpp"
#include "platform/api/shell.hpp"
#include "platform/api/url_opener.hpp"

namespace quorvel::desktop::commands {

namespace link_text {
inline constexpr std::string_view unusable = "链接无效，请使用完整的 http 或 https 地址";
inline constexpr std::string_view unparsable = "链接无效，请检查地址";
inline constexpr std::string_view not_web = "仅支持打开 http 或 https 网页链接";
inline constexpr std::string_view browser_failed = "无法打开默认浏览器，请检查系统的浏览器关联";
}  // namespace link_text

inline constexpr std::size_t max_link_bytes = 16'384;

// The job: at most max_link_bytes without a control character (C0, DEL, C1), then, with white space
// trimmed, an absolute URL of scheme http or https with a host; its serialization is opened. The
// first rule broken gives its text.
JobResult<void> open_link_in_browser(platform::UrlOpener& urls, std::string_view text);

void start_open_web_link(App& app, platform::Invocation invocation);

}  // namespace quorvel::desktop::commands
