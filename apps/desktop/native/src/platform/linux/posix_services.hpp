#pragma once
// The smaller services of the Linux backend: platform facts and the data folder, files, named
// threads, the system clocks and opening links.
#include <filesystem>
#include <optional>
#include <string>

#include "platform/api/clock.hpp"
#include "platform/api/files.hpp"
#include "platform/api/system.hpp"
#include "platform/api/threads.hpp"
#include "platform/api/url_opener.hpp"

namespace quorvel::linux_desktop {

// $XDG_DATA_HOME when it is an absolute path, else ~/.local/share (the XDG rule: a relative value
// is ignored).
Result<std::filesystem::path> xdg_data_home();
// $XDG_CONFIG_HOME likewise, else ~/.config.
Result<std::filesystem::path> xdg_config_home();

class LinuxSystem final : public platform::System {
  public:
    std::optional<std::string> device_name() override;
    std::string platform_name() override { return "Linux"; }
    std::string storage_protection() override;
    Result<std::filesystem::path> app_data_folder(std::string_view identifier) override;
    std::optional<std::string> os_release() override;
    // The kernel's DMI chassis type: one number, read at once.
    Result<std::unique_ptr<platform::ChassisQuery>> start_chassis_query() override;
};

// Files of the user: new files and folders are private to the user (0600, 0700, whatever the
// umask).
class PosixFiles final : public platform::Files {
  public:
    bool exists(const std::filesystem::path& path) override;
    Result<Bytes> read_file(const std::filesystem::path& path) override;
    Result<std::unique_ptr<platform::NewFile>> create_new(const std::filesystem::path& path) override;
    Result<std::unique_ptr<platform::NewFile>> create_or_truncate(const std::filesystem::path& path) override;
    Result<std::unique_ptr<platform::NewFile>> append_to(const std::filesystem::path& path) override;
    Status rename_over(const std::filesystem::path& from, const std::filesystem::path& to) override;
    std::optional<std::uint64_t> file_size(const std::filesystem::path& path) override;
    Status remove_file(const std::filesystem::path& path) override;
    Status create_directories(const std::filesystem::path& path) override;
    Status make_private(const std::filesystem::path& folder) override;
};

class PosixThreads final : public platform::Threads {
  public:
    Result<std::unique_ptr<platform::Thread>> start(const platform::ThreadSpec& spec,
                                                    std::function<void()> body) override;
};

class SystemClock final : public platform::Clock {
  public:
    std::int64_t now_ms() const override;
    Duration monotonic_now() const override;
    void sleep_for(Duration duration) override;
    std::cv_status wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                              Duration deadline) override;
};

// The desktop's default handler for the link's scheme (GIO), started with the link as its one
// argument: no shell and no command line is made of the link. The browser is not waited for.
class DesktopUrlOpener final : public platform::UrlOpener {
  public:
    Status open(std::string_view url) override;
};

}  // namespace quorvel::linux_desktop
