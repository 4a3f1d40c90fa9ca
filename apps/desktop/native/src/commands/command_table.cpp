/*
 * Holds the fixed list of command names with the kind of each and, for tasks, the function that
 * starts it. The list is built at compile time and never changes, so it can be read from any
 * thread without a lock. command_table() exposes the whole list and find_command() looks up one
 * name; both hand out views into the same static array.
 */
#include "commands/command_table.hpp"

#include <array>

#include "cloud/commands/cloud_commands.hpp"
#include "cloud/commands/pairing_commands.hpp"
#include "commands/activate_item.hpp"
#include "commands/autostart_commands.hpp"
#include "commands/clear_history.hpp"
#include "commands/edit_item.hpp"
#include "commands/group_commands.hpp"
#include "commands/hide_panel.hpp"
#include "commands/item_changes.hpp"
#include "commands/item_reads.hpp"
#include "commands/ocr_commands.hpp"
#include "commands/ocr_text_commands.hpp"
#include "commands/open_web_link.hpp"
#include "commands/query_history.hpp"
#include "commands/runtime_status.hpp"
#include "commands/settings_commands.hpp"

namespace quorvel::desktop::commands {

namespace {

// An inline command has no starter, so a caller must look at the kind before calling through
// start.
constexpr CommandEntry inline_entry(std::string_view name) {
    return {name, CommandKind::inline_command, nullptr};
}
constexpr CommandEntry task(std::string_view name, TaskStarter start = nullptr) {
    return {name, CommandKind::task, start};
}

// The array's length is deduced from the entries. Names must differ: find_command returns the
// first match, so a second entry with the same name would never be reached.
constexpr std::array table{
    inline_entry("get_panel_pinned"),
    inline_entry("set_panel_pinned"),
    inline_entry("set_panel_pointer_inside"),
    inline_entry("get_shortcut_options"),
    inline_entry("cloud_sync_now"),
    inline_entry("cloud_pair_activity"),
    task("query_history", start_query_history),
    task("get_item", start_get_item),
    task("get_image", start_get_image),
    task("list_sources", start_list_sources),
    task("list_devices", start_list_devices),
    task("edit_item", start_edit_item),
    task("set_favorite", start_set_favorite),
    task("delete_item", start_delete_item),
    task("undo_delete", start_undo_delete),
    task("clear_history", start_clear_history),
    task("undo_clear_history", start_undo_clear_history),
    task("activate_item", start_activate_item),
    task("copy_ocr_text", start_copy_ocr_text),
    task("convert_ocr_to_text", start_convert_ocr_to_text),
    task("list_groups", start_list_groups),
    task("create_group", start_create_group),
    task("rename_group", start_rename_group),
    task("delete_group", start_delete_group),
    task("get_item_groups", start_get_item_groups),
    task("set_item_groups", start_set_item_groups),
    task("get_settings", start_get_settings),
    task("update_settings", start_update_settings),
    task("get_runtime_status", start_get_runtime_status),
    task("get_autostart", start_get_autostart),
    task("set_autostart", start_set_autostart),
    task("hide_panel", start_hide_panel),
    task("open_web_link", start_open_web_link),
    task("recognize_image", start_recognize_image),
    task("get_ocr_languages", start_get_ocr_languages),
    task("cloud_status", cloud::start_cloud_status),
    task("cloud_send_code", cloud::start_cloud_send_code),
    task("cloud_login", cloud::start_cloud_login),
    task("cloud_enable", cloud::start_cloud_enable),
    task("cloud_disable", cloud::start_cloud_disable),
    task("cloud_recovery_key", cloud::start_cloud_recovery_key),
    task("cloud_copy_recovery_key", cloud::start_cloud_copy_recovery_key),
    task("cloud_download_history", cloud::start_cloud_download_history),
    task("cloud_devices", cloud::start_cloud_devices),
    task("cloud_pair_context", cloud::start_cloud_pair_context),
    task("cloud_pair_key", cloud::start_cloud_pair_key),
    task("cloud_pair_request", cloud::start_cloud_pair_request),
    task("cloud_pair_install", cloud::start_cloud_pair_install),
};
// 6 inline commands and 42 tasks. Adding or removing an entry stops the build until this number is
// changed with it.
static_assert(table.size() == 48);

}  // namespace

// The span points into static storage and stays valid for the whole run.
std::span<const CommandEntry> command_table() {
    return table;
}

// Returns a pointer into the table, which the caller must not free, or null for an unknown name.
// The match is exact and case-sensitive.
const CommandEntry* find_command(std::string_view name) {
    // A quick way out before the scan. The bounds are the shortest and longest names in the table:
    // "get_item" has 8 characters and "set_panel_pointer_inside" has 24. A new name outside this
    // range needs the bounds widened, or it would be listed by command_table() yet not found here.
    if (name.size() < 8 || name.size() > 24) return nullptr;
    // The entry is bound by reference because its address is returned; a copy would leave the
    // caller with a dangling pointer.
    for (const CommandEntry& entry : table) {
        if (entry.name == name) return &entry;
    }
    return nullptr;
}

}  // namespace quorvel::desktop::commands
