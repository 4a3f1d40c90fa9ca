#include "platform/linux/testing/paste_target_window.hpp"

#include <fstream>

#include "platform/linux/x11/xcb_support.hpp"

namespace quorvel::linux_desktop::testing {

PasteTarget::PasteTarget(DesktopSession& session) : log_(session.home() / "paste-target.log") {
    child_ = Child::start({QUORVEL_PASTE_TARGET, "quorvel-paste-target"}, {}, log_.string());
}

std::vector<std::string> PasteTarget::lines() const {
    std::ifstream in(log_);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

xcb_window_t PasteTarget::window() const {
    auto all = lines();
    return all.empty() || !all[0].starts_with("window ") ? 0 : std::stoul(all[0].substr(7));
}

std::vector<std::string> PasteTarget::pasted() const {
    std::vector<std::string> out;
    for (const std::string& line : lines()) {
        if (line.starts_with("pasted")) out.push_back(line);
    }
    return out;
}

xcb_window_t active_window(x11::testing::XClient& x) {
    x11::XcbPtr<xcb_get_property_reply_t> reply(xcb_get_property_reply(
        x.c(), xcb_get_property(x.c(), 0, x.root(), x.atom("_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW, 0, 1),
        nullptr));
    if (!reply || xcb_get_property_value_length(reply.get()) < 4) return 0;
    return *static_cast<xcb_window_t*>(xcb_get_property_value(reply.get()));
}

}  // namespace quorvel::linux_desktop::testing
