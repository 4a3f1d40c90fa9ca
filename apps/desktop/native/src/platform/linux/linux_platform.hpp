#pragma once
// Every backend of the Linux desktop in one bundle, for the program's entry point to hand to the
// core as its platform.
#include <filesystem>
#include <iostream>
#include <memory>

#include "platform/api/platform.hpp"

namespace quorvel::linux_desktop {

class GtkShell;

struct LinuxPlatformOptions {
    std::string identifier;  // the application identifier: names the runtime folder, keys and entries
    std::filesystem::path web_extension_folder;
    std::string product_name;  // the title of the dialog of a failed start
};

class LinuxPlatform {
  public:
    explicit LinuxPlatform(LinuxPlatformOptions options);
    ~LinuxPlatform();
    platform::Platform platform();
    GtkShell& shell();

    // Gives up the single-instance claim while every other backend lives on, for a program that
    // ends before its process does (the desktop session tests start the program again in theirs).
    void end_instance();

    // The folder beside the running program where its web-process extension is installed.
    static std::filesystem::path default_web_extension_folder();

  private:
    struct Backends;
    std::unique_ptr<Backends> backends_;
};

}  // namespace quorvel::linux_desktop
