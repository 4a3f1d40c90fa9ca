#pragma once
// The tray icon as an XEmbed status icon (GtkStatusIcon): it reports left clicks, which the panel
// opens on, and shows its menu on a right click. The icon is made even when no notification area
// runs, so it appears once one starts; create() then answers no_tray_host.
#include <memory>
#include <vector>

#include "platform/api/tray.hpp"

namespace quorvel::linux_desktop {

class StatusIconTray final : public platform::Tray {
  public:
    StatusIconTray();
    ~StatusIconTray() override;
    Result<platform::TrayCreated> create(const platform::TraySpec& spec,
                                         platform::TrayHandlers handlers) override;

    struct Icon;

  private:
    std::vector<std::unique_ptr<Icon>> icons_;  // kept for the rest of the process
};

// Whether a notification area (an XEmbed system tray manager) runs on the default screen now.
bool tray_host_present();

}  // namespace quorvel::linux_desktop
