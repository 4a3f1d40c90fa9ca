#pragma once
// What the clipboard tests of the real program share: a private desktop with the program running
// in this process in the background, copies made by other programs (xclip, scripted owners), and
// looks at what the program recorded and reports.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/testing/desktop_session.hpp"
#include "platform/linux/testing/in_process_program.hpp"
#include "quorvel/model/item.hpp"

namespace quorvel::linux_desktop::testing {

class ClipboardSessionTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    DesktopSession& session() { return *session_; }
    InProcessProgram& program() { return *program_; }

    // xclip owning CLIPBOARD with `data` as `target` until the test ends (or someone else copies).
    void copy_with_xclip(const std::string& data, const std::string& target = "UTF8_STRING");
    // What another program gets when it pastes `target` (xclip's output).
    std::string paste_with_xclip(const std::string& target);
    // The targets the clipboard's owner offers, one per line, as xclip lists them.
    std::string offered_targets();

    // The live items, newest first, in full.
    std::vector<ClipboardItem> items();
    std::optional<ClipboardItem> item_with_text(const std::string& text);
    // Runs the program until an item with this text exists.
    std::optional<ClipboardItem> wait_for_item(const std::string& text);
    FormatMap formats_of(const std::string& id);
    Bytes image_of(const std::string& id, bool thumbnail);

    // The capture state and last error, as the page reads them ("get_runtime_status").
    struct CaptureStatus {
        std::string state;
        std::optional<std::string> last_error;
    };
    CaptureStatus capture_status();
    // Runs the program until the page reports this last error (none: recording without error).
    bool wait_for_status(const std::optional<std::string>& last_error);

    std::filesystem::path write_file(const std::string& name, const Bytes& bytes);

  private:
    std::unique_ptr<DesktopSession> session_;
    std::unique_ptr<InProcessProgram> program_;
    std::vector<Child> copies_;
};

// A picture of `width` × `height` as PNG: a gradient with a few bands, so scaling shows.
Bytes test_picture_png(std::uint32_t width, std::uint32_t height);

// The JSON text of a string, for arguments of page calls.
std::string json_text(std::string_view text);

}  // namespace quorvel::linux_desktop::testing
