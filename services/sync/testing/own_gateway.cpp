/*
 * Runs a further gateway process with changed settings for as long as the object lives. The
 * constructor writes a configuration into a temporary folder, starts the program on it and polls
 * the ready file until it holds the port, which becomes the one URL of environment_. It returns
 * normally on failure as well, so the destructor always runs and goes by two members: pid_ is
 * positive while there is a process to stop, and dir_ is set once there is a folder to remove.
 * started() is true only when the port was read.
 */
#include "own_gateway.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

extern char** environ;

namespace quorvel::sync::testing {
namespace {

using namespace std::chrono_literals;

// An unset variable and an empty one look the same to the caller.
std::string variable(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// The text before '=' without blanks and tabs around it, so "listen_port=0" and " listen_port = 0"
// both give "listen_port". A line without '=' counts as a name in full.
std::string setting_name(const std::string& line) {
    auto equals = line.find('=');
    auto name = line.substr(0, equals);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.pop_back();
    while (!name.empty() && (name.front() == ' ' || name.front() == '\t')) name.erase(0, 1);
    return name;
}

// A file that does not exist gives empty text, which lets the wait below poll for the ready file.
std::string file_text(const std::string& path) {
    std::ifstream file(path);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

}  // namespace

OwnGateway::OwnGateway(const std::vector<std::string>& settings) {
    std::string program = variable("QUORVEL_SYNC_GATEWAY_PROGRAM");
    std::string config = variable("QUORVEL_SYNC_GATEWAY_CONFIG");
    if (program.empty() || config.empty()) {
        ADD_FAILURE() << "QUORVEL_SYNC_GATEWAY_PROGRAM and QUORVEL_SYNC_GATEWAY_CONFIG are not set";
        return;
    }
    // mkdtemp writes the final name over the X's, so this has to be a writable array.
    char folder[] = "/tmp/quorvel-own-gateway.XXXXXX";
    if (!::mkdtemp(folder)) {
        ADD_FAILURE() << "no folder for the gateway";
        return;
    }
    dir_ = folder;
    std::string ready = dir_ + "/ready";
    std::vector<std::string> lines = settings;
    // Port 0 has the system pick a free port; the ready file is how the choice gets back here.
    lines.push_back("listen_port = 0");
    lines.push_back("ready_file = " + ready);
    std::set<std::string> replaced;
    for (const auto& line : lines) replaced.insert(setting_name(line));
    std::ofstream out(dir_ + "/gateway.conf");
    std::istringstream first(file_text(config));
    for (std::string line; std::getline(first, line);) {
        if (line.empty() || line.front() == '#' || !replaced.contains(setting_name(line)))
            out << line << "\n";
    }
    for (const auto& line : lines) out << line << "\n";
    // Closed before the start so that the gateway finds the complete text and not what was flushed
    // so far.
    out.close();

    std::string config_path = dir_ + "/gateway.conf";
    std::string log = dir_ + "/gateway.log";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The actions run in the order they were added: descriptor 1 must already be the log when 2 is
    // made a copy of it.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    char* argv[] = {program.data(), const_cast<char*>("--config"), config_path.data(), nullptr};
    int spawned = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        // After a failed start the value of pid_ is unspecified; -1 keeps the destructor from
        // signalling it.
        pid_ = -1;
        ADD_FAILURE() << "cannot start " << program;
        return;
    }
    // Under a sanitizer on a loaded machine a start takes a while.
    for (auto deadline = std::chrono::steady_clock::now() + 120s;
         std::chrono::steady_clock::now() < deadline;) {
        std::string port = file_text(ready);
        // The final newline marks the text as complete. "4431" keeps the loop waiting, "4431\n"
        // gives the URL ending in 4431.
        if (!port.empty() && port.back() == '\n') {
            environment_ = ServiceEnvironment::from_environment();
            environment_.urls = {"https://127.0.0.1:" + port.substr(0, port.size() - 1)};
            return;
        }
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            // The exited process has been collected here, so its id may be reused and must not be
            // signalled later.
            pid_ = -1;
            ADD_FAILURE() << "the gateway did not start: " << file_text(log);
            return;
        }
        std::this_thread::sleep_for(20ms);
    }
    // pid_ stays set on this path, so the destructor still stops the slow process.
    ADD_FAILURE() << "the gateway did not report its port: " << file_text(log);
}

OwnGateway::~OwnGateway() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        // The log is read for the message before the folder that holds it is removed.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << file_text(dir_ + "/gateway.log");
    }
    if (!dir_.empty()) {
        // With an error code remove_all reports a failure instead of throwing out of the
        // destructor.
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
}

}  // namespace quorvel::sync::testing
