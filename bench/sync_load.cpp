/*
 * Prepares the devices a load run needs, sends their requests and reads from /proc what the
 * gateways spend. devices_for signs accounts in before the timed part, and run_load then calls the
 * request function from one thread per device. The processor times are running totals, so run_load
 * takes them before and after the load and uses the difference.
 */
#include "sync_load.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace quorvel::sync::bench {

// The list outlives the call and grows by whole accounts: a count of 6 signs in two accounts and
// keeps 8 devices, so a later call for 8 signs in none. No lock guards it, so call it from one
// thread.
std::vector<Device> devices_for(int count) {
    static std::vector<Device> devices;
    auto environment = ServiceEnvironment::from_environment();
    ServiceClient client(environment);
    while (static_cast<int>(devices.size()) < count) {
        Account account = testing::sign_in(client, testing::unique_email("bench"));
        testing::call_sync(client, account, "vault", {{"check", testing::sample_envelope()}});
        for (int n = 0; n < devices_per_account; ++n) {
            char id[37];
            // The size before the push numbers the device, so ids stay distinct across accounts;
            // 24 fixed characters and 12 digits fill the buffer with its terminator.
            std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012zu", devices.size());
            // Each device reports through a sign-in of its own: a session reports as one device.
            devices.push_back(Device{n == 0 ? account : testing::another_session(client, account), id,
                                     testing::sample_envelope(120)});
        }
    }
    return {devices.begin(), devices.begin() + count};
}

HttpReply heartbeat_or_vault_read(ServiceClient& client, const Device& device, std::int64_t i) {
    // run_load sorts latencies by the same remainder, so its kinds must name the heartbeat first.
    if (i % 2 == 0) {
        return testing::call(client, device.account, "clipboard_devices_v2",
                             {{"p_profile", {{"envelope", device.profile}, {"id", device.id}}}});
    }
    return testing::call_sync(client, device.account, "vault", nlohmann::json::object());
}

std::vector<pid_t> gateway_processes() {
    std::vector<pid_t> processes;
    const char* text = std::getenv("QUORVEL_SYNC_GATEWAY_PIDS");
    std::istringstream pids(text ? text : "");
    // Reading stops at the first word that is not a number.
    for (long pid = 0; pids >> pid;) processes.push_back(static_cast<pid_t>(pid));
    return processes;
}

double cpu_ms(pid_t process) {
    std::ifstream file("/proc/" + std::to_string(process) + "/stat");
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The fields after the command (which may hold spaces) in parentheses: utime and stime are
    // the 12th and 13th of them.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int n = 1; n <= 13 && fields >> field; ++n) {
        if (n >= 12) ticks += std::stod(field);
    }
    // At 100 ticks a second, 250 ticks give 2500 ms.
    return ticks * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

Memory memory_of(pid_t process) {
    Memory memory;
    std::ifstream file("/proc/" + std::to_string(process) + "/smaps_rollup");
    std::string name;
    double kib = 0;
    std::string unit;
    for (std::string line; std::getline(file, line);) {
        std::istringstream fields(line);
        // Skips lines without a number in second place, such as the address range at the top.
        if (!(fields >> name >> kib)) continue;
        if (name == "Rss:") memory.rss_kib = kib;
        if (name == "Private_Clean:" || name == "Private_Dirty:") memory.private_kib += kib;
    }
    return memory;
}

void raise_open_file_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    // Raising the soft limit up to the hard one needs no privilege.
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace quorvel::sync::bench
