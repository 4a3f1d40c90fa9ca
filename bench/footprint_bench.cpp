// What the program costs in memory while it waits in the background with a long history, and how
// quickly its panel shows the first page on the shortcut. On a private desktop (Xvfb, openbox, the
// session's own GNOME Keyring; run it under dbus-run-session) it makes a history of 100k items
// with the program's own key, starts the release program in the background, opens the panel with
// the shortcut and hides it, waits until the program's processes are idle, and reports for each of
// them (the program, its web and network processes) PSS, USS and private dirty memory from
// /proc/PID/smaps_rollup, and their sum. Then it times the shortcut: from the key press to the
// panel being mapped, and to the panel showing the same first page it settled on at the first
// opening. Last, with the program ended, the same figures for the floor: the web engine alone, set
// up as the program sets it up, with an empty page (footprint_floor). Another web process running beside the
// program shares its library pages and lowers every PSS: the report says so when there is one. With
// QUORVEL_FOOTPRINT_MAPPINGS set it also lists the mappings that hold the most private dirty memory of each
// process, and those that grew the most in each opening after an idle wait.
//
//   dbus-run-session -- build/release/bench/footprint_bench [--items=N] [--idle=SECONDS]
//
// The first openings after an idle wait of --idle seconds (60 by default) are timed apart from the
// openings in quick succession, with the page faults each one takes.
//
// The goals: all the processes together at most 120 MB PSS, the program itself at most 20 MB
// private dirty, and the first page within 100 ms of the shortcut.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/history_access.hpp"
#include "corpus.hpp"
#include "platform/linux/linux_platform.hpp"
#include "platform/linux/testing/desktop_session.hpp"
#include "quorvel/store/history_store.hpp"
#include "quorvel/store/reading.hpp"

namespace {

using namespace std::chrono_literals;
using namespace quorvel;
using namespace quorvel::linux_desktop::testing;
using Clock = std::chrono::steady_clock;

constexpr const char* floor_path = QUORVEL_FOOTPRINT_FLOOR;

struct Memory {
    long rss = 0, pss = 0, uss = 0, private_dirty = 0;  // kB
};

Memory memory_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    Memory m;
    std::string key;
    long value = 0;
    std::string unit;
    while (in >> key) {
        if (key.back() != ':') continue;
        in >> value >> unit;
        if (key == "Rss:") m.rss = value;
        if (key == "Pss:") m.pss = value;
        if (key == "Private_Clean:" || key == "Private_Dirty:") m.uss += value;
        if (key == "Private_Dirty:") m.private_dirty = value;
    }
    return m;
}

// Each mapping of a process with its figures from /proc/PID/smaps: its address range, permissions
// and name ("[anonymous]" for none), and each "Key: value kB" line below it.
struct Mapping {
    std::string range, perms, name;
};
void each_smaps_figure(pid_t pid,
                       const std::function<void(const Mapping&, const std::string& key, long kb)>& figure) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
    Mapping mapping;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        std::istringstream fields(line);
        if (std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < 16) {
            std::string offset, dev, inode;
            fields >> mapping.range >> mapping.perms >> offset >> dev >> inode;
            // A mapping without a name leaves getline nothing to read, and the name as it was.
            mapping.name.clear();
            std::getline(fields >> std::ws, mapping.name);
            if (mapping.name.empty()) mapping.name = "[anonymous]";
        } else {
            std::string key;
            long kb = 0;
            if (fields >> key >> kb) figure(mapping, key, kb);
        }
    }
}

// The files (or anonymous kinds) holding the most private dirty memory of a process, in kB.
std::vector<std::pair<long, std::string>> largest_private_dirty(pid_t pid, std::size_t count) {
    std::map<std::string, long> by_name;
    each_smaps_figure(pid, [&](const Mapping& m, const std::string& key, long kb) {
        if (key == "Private_Dirty:") by_name[m.name] += kb;
    });
    std::vector<std::pair<long, std::string>> out;
    for (const auto& [n, kb] : by_name) out.emplace_back(kb, n);
    std::sort(out.rbegin(), out.rend());
    if (out.size() > count) out.resize(count);
    return out;
}

// Resident memory of each mapping of a process (by its address range and name), in kB.
std::map<std::string, long> resident_by_mapping(pid_t pid) {
    std::map<std::string, long> out;
    each_smaps_figure(pid, [&](const Mapping& m, const std::string& key, long kb) {
        if (key == "Rss:") out[m.range + " " + m.perms + " " + m.name] = kb;
    });
    return out;
}

// The mappings of a process that grew the most between two looks, as lines.
std::string largest_growth(const std::map<std::string, long>& before,
                           const std::map<std::string, long>& after, std::size_t count) {
    std::vector<std::pair<long, std::string>> grown;
    for (const auto& [mapping, kb] : after) {
        auto was = before.find(mapping);
        long growth = kb - (was == before.end() ? 0 : was->second);
        if (growth > 0) grown.emplace_back(growth, mapping);
    }
    std::sort(grown.rbegin(), grown.rend());
    if (grown.size() > count) grown.resize(count);
    std::string lines;
    for (const auto& [kb, mapping] : grown)
        lines += "      +" + std::to_string(kb) + " kB resident  " + mapping + "\n";
    return lines;
}

std::string comm_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

// Parent, CPU time (utime + stime, in clock ticks) and whether it has ended, of every process.
struct ProcessInfo {
    pid_t parent = 0;
    long ticks = 0;
    long minor_faults = 0, major_faults = 0;
    bool zombie = false;
};
std::map<pid_t, ProcessInfo> processes() {
    std::map<pid_t, ProcessInfo> out;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::string name = entry.path().filename();
        if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
        std::ifstream in(entry.path() / "stat");
        std::string stat((std::istreambuf_iterator<char>(in)), {});
        auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(stat.substr(close + 2));
        std::string state;
        ProcessInfo info;
        long skip = 0, utime = 0, stime = 0;
        fields >> state >> info.parent;
        info.zombie = state == "Z";
        for (int i = 0; i < 4; ++i) fields >> skip;  // group, session, terminal and its group
        fields >> skip >> info.minor_faults >> skip >> info.major_faults >> skip;
        fields >> utime >> stime;
        info.ticks = utime + stime;
        out[static_cast<pid_t>(std::stol(name))] = info;
    }
    return out;
}

// The program and every process below it (the web engine's processes, also through a sandbox).
std::vector<pid_t> family_of(pid_t root) {
    auto all = processes();
    std::vector<pid_t> family{root};
    for (std::size_t i = 0; i < family.size(); ++i) {
        for (const auto& [pid, info] : all) {
            if (info.parent == family[i]) family.push_back(pid);
        }
    }
    return family;
}

long ticks_of(const std::vector<pid_t>& family) {
    auto all = processes();
    long ticks = 0;
    for (pid_t pid : family) ticks += all.count(pid) ? all[pid].ticks : 0;
    return ticks;
}

// Page faults of each process of the family so far: minor (a page still in memory mapped again,
// or a new one) and major (read back from its file).
// With the CPU time each has used so far (from its scheduler statistics, in nanoseconds): what an
// opening costs apart from the machine's load.
struct Faults {
    long minor = 0, major = 0;
    long long cpu_ns = 0;
};
std::map<pid_t, Faults> faults_of(const std::vector<pid_t>& family) {
    auto all = processes();
    std::map<pid_t, Faults> out;
    for (pid_t pid : family) {
        if (!all.count(pid)) continue;
        long long cpu_ns = 0;
        std::ifstream("/proc/" + std::to_string(pid) + "/schedstat") >> cpu_ns;
        out[pid] = {all[pid].minor_faults, all[pid].major_faults, cpu_ns};
    }
    return out;
}

// Web processes of other programs, which share the engine's pages with ours (an ended one left
// for its parent to reap holds none).
std::vector<pid_t> other_web_processes(const std::vector<pid_t>& family) {
    std::vector<pid_t> others;
    for (const auto& [pid, info] : processes()) {
        if (comm_of(pid).starts_with("WebKitWebProces") && !info.zombie &&
            std::find(family.begin(), family.end(), pid) == family.end())
            others.push_back(pid);
    }
    return others;
}

// Waits until the family has used less than 20 ms of CPU in 2 s, at least `least` and at most
// `limit` long.
bool wait_for_idle(pid_t root, std::chrono::seconds least, std::chrono::seconds limit) {
    auto start = Clock::now();
    std::this_thread::sleep_for(least);
    const long ticks_per_second = sysconf(_SC_CLK_TCK);
    while (Clock::now() - start < limit) {
        auto family = family_of(root);
        long before = ticks_of(family);
        std::this_thread::sleep_for(2s);
        if ((ticks_of(family) - before) * 1000 / ticks_per_second < 20) return true;
    }
    return false;
}

// Presses Ctrl+Shift+V through XTest on the bench's own connection.
class Shortcut {
  public:
    explicit Shortcut(x11::testing::XClient& x) : x_(x) {
        const xcb_setup_t* setup = xcb_get_setup(x.c());
        auto* map = xcb_get_keyboard_mapping_reply(
            x.c(),
            xcb_get_keyboard_mapping(x.c(), setup->min_keycode,
                                     static_cast<std::uint8_t>(setup->max_keycode - setup->min_keycode + 1)),
            nullptr);
        if (!map) return;
        const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map);
        int per = map->keysyms_per_keycode;
        int count = xcb_get_keyboard_mapping_keysyms_length(map);
        for (int i = 0; i < count; ++i) {
            auto code = static_cast<xcb_keycode_t>(setup->min_keycode + i / per);
            if (syms[i] == 0xffe3 && !control_) control_ = code;  // Control_L
            if (syms[i] == 0xffe1 && !shift_) shift_ = code;      // Shift_L
            if (syms[i] == 'v' && !v_) v_ = code;
        }
        free(map);
    }
    bool usable() const { return control_ && shift_ && v_; }
    void press() {
        for (xcb_keycode_t k : {control_, shift_, v_})
            xcb_test_fake_input(x_.c(), XCB_KEY_PRESS, k, 0, XCB_NONE, 0, 0, 0);
        for (xcb_keycode_t k : {v_, shift_, control_})
            xcb_test_fake_input(x_.c(), XCB_KEY_RELEASE, k, 0, XCB_NONE, 0, 0, 0);
        x_.sync();
    }

  private:
    x11::testing::XClient& x_;
    xcb_keycode_t control_ = 0, shift_ = 0, v_ = 0;
};

// The pixels of the panel's list area (below the search box and tabs), for telling the first
// page from anything drawn before it.
std::vector<std::uint8_t> list_pixels(x11::testing::XClient& x, xcb_window_t window) {
    auto* geometry = xcb_get_geometry_reply(x.c(), xcb_get_geometry(x.c(), window), nullptr);
    if (!geometry) return {};
    std::uint16_t width = geometry->width, height = geometry->height;
    free(geometry);
    if (width < 64 || height < 200) return {};
    auto* image = xcb_get_image_reply(
        x.c(),
        xcb_get_image(x.c(), XCB_IMAGE_FORMAT_Z_PIXMAP, window, 8, static_cast<std::int16_t>(height / 4),
                      static_cast<std::uint16_t>(width - 16), static_cast<std::uint16_t>(height / 2), ~0u),
        nullptr);
    if (!image) return {};
    const std::uint8_t* data = xcb_get_image_data(image);
    std::vector<std::uint8_t> pixels(data, data + xcb_get_image_data_length(image));
    free(image);
    return pixels;
}

// Nearly the same picture: at most 1% of the bytes differ (a caret, a hover).
bool same_picture(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
    if (a.empty() || a.size() != b.size()) return false;
    std::size_t differ = 0;
    for (std::size_t i = 0; i < a.size(); ++i) differ += a[i] != b[i];
    return differ * 100 <= a.size();
}

bool viewable(x11::testing::XClient& x) {
    auto panel = find_panel(x);
    return panel && panel->viewable;
}

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

int give_up(const std::string& why) {
    std::fprintf(stderr, "footprint_bench: %s\n", why.c_str());
    std::exit(1);
}

// A program just linked sits in the page cache as dirty pages until they are written back (up to
// the system's dirty expiry, minutes), and smaps counts those mapped pages as private dirty memory of
// the program: written back first, its pages count as an installed program's do.
void settle_program_files() {
    std::filesystem::path program(program_path);
    for (const auto& path :
         {program, program.parent_path() / "quorvel-web-extensions" / "libquorvel_web_guard.so"}) {
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || fsync(fd) != 0) {
            // The figures still come, but the program's private dirty memory may then count pages
            // of its own file: say so beside them.
            std::printf("  note: %s was not written back (%s)\n", path.c_str(), std::strerror(errno));
        }
        if (fd >= 0) close(fd);
    }
}

// The corpus's capture times lie years back: the program's retention purge would expire nearly
// every item when it opens the history, and remove them at its first maintenance (tens of seconds
// of work, and a history of a few thousand items measured after it). Moved to end a second ago,
// the items keep their order and spacing and all stay within the default retention.
void keep_within_retention(HistoryStore& store) {
    sqlite3* db = store.connection();
    sqlite3_stmt* newest = nullptr;
    std::int64_t last = 0;
    if (sqlite3_prepare_v2(db, "SELECT max(captured_at) FROM items", -1, &newest, nullptr) == SQLITE_OK &&
        sqlite3_step(newest) == SQLITE_ROW)
        last = sqlite3_column_int64(newest, 0);
    sqlite3_finalize(newest);
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    const std::string shift = std::to_string(now - 1000 - last);
    const std::string sql =
        "UPDATE items SET captured_at = captured_at + " + shift + ", created_at = created_at + " + shift;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
        give_up(std::string("cannot date the history: ") + sqlite3_errmsg(db));
}

// The private desktop with the program running on its history, made once for both benchmarks.
struct Desk {
    std::unique_ptr<DesktopSession> session;
    Child program;
    xcb_window_t window = 0;
    std::vector<std::uint8_t> first_page;  // the list as the first opening settled on it
    std::unique_ptr<Shortcut> shortcut;

    explicit Desk(int items) {
        std::string error;
        session = DesktopSession::start(&error);
        if (!session) give_up(error);
        {
            // The history as the program keeps it: its key under the session's Secret Service.
            auto start = Clock::now();
            linux_desktop::LinuxPlatform platform({"com.quorvel.desktop", {}});
            auto p = platform.platform();
            std::filesystem::create_directories(session->data_folder());
            auto store = desktop::open_history(
                p.files, p.protection, session->data_folder(),
                [](const std::filesystem::path& path, DatabaseKey key) { return open_store(path, key); });
            if (!store) give_up("cannot make the history: " + store.error().message);
            bench::fill_history(*store, items);
            keep_within_retention(*store);
            bench::refresh_search_index_fully(*store);
            std::printf("history of %d items made in %.1f s\n", items, ms_since(start) / 1000);
        }
        settle_program_files();
        program = session->launch({"--background"});
        x11::testing::XClient& x = session->x();
        if (!wait_until([&] { return find_panel(x).has_value(); }, 60s)) give_up("the program made no panel");
        shortcut = std::make_unique<Shortcut>(x);
        if (!shortcut->usable()) give_up("no keys for Ctrl+Shift+V");
        if (!wait_for_idle(program.pid(), 2s, 60s))
            std::printf("(the program did not become idle after start)\n");

        // The first opening: the first page it settles on is the picture later openings must show.
        shortcut->press();
        if (!wait_until([&] { return viewable(x); }, 20s)) give_up("the shortcut did not open the panel");
        std::this_thread::sleep_for(3s);
        window = find_panel(x)->window;
        first_page = list_pixels(x, window);
        hide();
    }
    // The shortcut hides the panel once it has the focus, and opens it again before: pressed
    // until the panel is gone.
    void hide() {
        for (int tries = 0; tries < 10; ++tries) {
            shortcut->press();
            if (wait_until([&] { return !viewable(session->x()); }, 2s)) return;
        }
        give_up("the shortcut did not hide the panel");
    }
};

int items_wanted = 100'000;
std::unique_ptr<Desk> desk;
Desk& the_desk() {
    if (!desk) desk = std::make_unique<Desk>(items_wanted);
    return *desk;
}

struct FamilyMemory {
    Memory all, root;  // the sum, and the first process of the family (the program itself)
};

// Prints a line for each process of `family` with memory of its own, then their sum. With
// QUORVEL_FOOTPRINT_MAPPINGS set, each process's largest private dirty mappings too.
FamilyMemory report_family(const std::vector<pid_t>& family) {
    std::printf("  %-28s %8s %8s %10s %8s\n", "process", "PSS", "USS", "priv.dirty", "RSS");
    FamilyMemory out;
    Memory& sum = out.all;
    for (pid_t pid : family) {
        Memory m = memory_of(pid);
        if (pid == family.front()) out.root = m;
        if (m.rss == 0) continue;  // a process without memory of its own (a sandbox's launcher)
        std::printf("  %-28s %8ld %8ld %10ld %8ld\n",
                    (comm_of(pid) + " (" + std::to_string(pid) + ")").c_str(), m.pss, m.uss, m.private_dirty,
                    m.rss);
        if (std::getenv("QUORVEL_FOOTPRINT_MAPPINGS")) {
            for (const auto& [kb, name] : largest_private_dirty(pid, 8))
                std::printf("      %8ld kB private dirty  %s\n", kb, name.c_str());
        }
        sum.pss += m.pss, sum.uss += m.uss, sum.private_dirty += m.private_dirty, sum.rss += m.rss;
    }
    std::printf("  %-28s %8ld %8ld %10ld %8ld\n", "all", sum.pss, sum.uss, sum.private_dirty, sum.rss);
    return out;
}

// The web engine gives memory back some 10-20 s after its page is hidden (its memory-pressure
// release): measured before it, a hidden panel's web process reads 8-10 MB heavier than it stays
// for hours.
constexpr std::chrono::seconds settle_after_hide = 40s;

// The program's processes together, once measured, for the floor to be set beside.
std::optional<Memory> program_sum;

// Idle, the panel hidden after one opening: the memory of every process of the program.
void BM_IdleFootprint(benchmark::State& state) {
    Desk& d = the_desk();
    for (auto _ : state) {
        if (!wait_for_idle(d.program.pid(), settle_after_hide, 120s))
            std::printf("(the program did not become idle)\n");
    }
    auto family = family_of(d.program.pid());
    // Without its web process the panel cannot be drawn: the figures would be of a broken program.
    if (std::none_of(family.begin(), family.end(),
                     [](pid_t pid) { return comm_of(pid).starts_with("WebKitWebProces"); })) {
        std::printf("the program has no web process; its log:\n%s\n", d.session->log_text().c_str());
        state.SkipWithError("the program has no web process");
        return;
    }
    std::printf("\nIdle with %d items, the panel hidden after one opening (kB):\n", items_wanted);
    auto [sum, program] = report_family(family);
    state.counters["program_PSS_kB"] = static_cast<double>(program.pss);
    state.counters["program_private_dirty_kB"] = static_cast<double>(program.private_dirty);
    program_sum = sum;
    std::printf("  goals: all <= 122880 kB PSS (120 MB); the program <= 20480 kB private dirty\n");
    if (auto others = other_web_processes(family); !others.empty()) {
        std::printf(
            "  NOTE: %zu web process(es) of another program run beside it (pid %d ...): they share the\n"
            "  engine's library pages, so every PSS above reads lower than alone\n",
            others.size(), others.front());
        state.SetLabel("another web process runs beside it");
    } else {
        std::printf("  no other web process runs beside it\n");
    }
    state.counters["all_PSS_kB"] = static_cast<double>(sum.pss);
    state.counters["all_USS_kB"] = static_cast<double>(sum.uss);
}
BENCHMARK(BM_IdleFootprint)->Iterations(1)->Unit(benchmark::kMillisecond);

// One opening by the shortcut: from the key press to the window being mapped and to the panel
// showing the first page it settled on at the first opening, with the page faults the family took
// on the way. The panel is hidden again after it.
struct Opening {
    double mapped = -1, drawn = -1;  // ms
    std::string faults;              // each process's minor and major faults, as a line
    std::string growth;              // with QUORVEL_FOOTPRINT_MAPPINGS: the mappings grown most
};
std::optional<Opening> open_and_time(Desk& d) {
    x11::testing::XClient& x = d.session->x();
    auto family = family_of(d.program.pid());
    auto before = faults_of(family);
    const bool mappings = std::getenv("QUORVEL_FOOTPRINT_MAPPINGS") != nullptr;
    std::map<pid_t, std::map<std::string, long>> resident;
    if (mappings) {
        for (pid_t pid : family) resident[pid] = resident_by_mapping(pid);
    }
    Opening o;
    auto start = Clock::now();
    d.shortcut->press();
    while (ms_since(start) < 5000 && o.drawn < 0) {
        if (o.mapped < 0 && viewable(x)) o.mapped = ms_since(start);
        if (o.mapped >= 0 && same_picture(list_pixels(x, d.window), d.first_page)) o.drawn = ms_since(start);
    }
    if (o.drawn < 0) return std::nullopt;
    for (const auto& [pid, after] : faults_of(family)) {
        long minor = after.minor - before[pid].minor, major = after.major - before[pid].major;
        long long cpu_ms = (after.cpu_ns - before[pid].cpu_ns) / 1'000'000;
        if (minor || major || cpu_ms)
            o.faults += " " + comm_of(pid).substr(0, 12) + " " + std::to_string(minor) + "/" +
                        std::to_string(major) + " " + std::to_string(cpu_ms) + "ms";
    }
    if (mappings) {
        for (pid_t pid : family) {
            if (auto lines = largest_growth(resident[pid], resident_by_mapping(pid), 6); !lines.empty())
                o.growth += "    " + comm_of(pid) + ":\n" + lines;
        }
    }
    d.hide();
    return o;
}

double median_of(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

void count_load(benchmark::State& state) {
    double load[3] = {0, 0, 0};
    if (getloadavg(load, 3) == 3) state.counters["load_1min"] = load[0];
}

int idle_seconds = 60;

// The first opening after the panel has been hidden and the program idle for --idle seconds (60 by
// default): by then the engine and the heap have given back what they could, and the kernel may
// have taken clean pages, which the opening faults back in.
void BM_OpeningAfterIdle(benchmark::State& state) {
    Desk& d = the_desk();
    std::vector<double> drawn;
    std::printf(
        "\nFirst opening after %d s idle (ms to the first page; each process's minor/major page faults and "
        "CPU "
        "time):\n",
        idle_seconds);
    for (auto _ : state) {
        std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
        auto o = open_and_time(d);
        if (!o) {
            state.SkipWithError("the panel did not show its first page within 5 s");
            break;
        }
        std::printf("  mapped %7.1f  drawn %7.1f  faults%s\n%s", o->mapped, o->drawn, o->faults.c_str(),
                    o->growth.c_str());
        state.SetIterationTime(o->drawn / 1000);
        drawn.push_back(o->drawn);
    }
    if (!drawn.empty()) {
        state.counters["drawn_median_ms"] = median_of(drawn);
        state.counters["drawn_max_ms"] = *std::max_element(drawn.begin(), drawn.end());
    }
    count_load(state);
    state.SetLabel("goal: first page within 100 ms");
}
BENCHMARK(BM_OpeningAfterIdle)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

// The shortcut pressed again a second after each hide: the openings of a panel in use.
void BM_ShortcutToFirstPage(benchmark::State& state) {
    Desk& d = the_desk();
    std::vector<double> mapped, drawn;
    std::printf("\nOpenings a second after the hide:\n");
    for (auto _ : state) {
        std::this_thread::sleep_for(1s);
        auto o = open_and_time(d);
        if (!o) {
            state.SkipWithError("the panel did not show its first page within 5 s");
            break;
        }
        std::printf("  mapped %7.1f  drawn %7.1f  faults%s\n", o->mapped, o->drawn, o->faults.c_str());
        state.SetIterationTime(o->drawn / 1000);
        mapped.push_back(o->mapped);
        drawn.push_back(o->drawn);
    }
    if (!mapped.empty()) {
        // The mean (the time column) follows one slow opening on a busy machine; the median does not.
        state.counters["mapped_median_ms"] = median_of(mapped);
        state.counters["mapped_max_ms"] = *std::max_element(mapped.begin(), mapped.end());
        state.counters["drawn_median_ms"] = median_of(drawn);
        state.counters["drawn_max_ms"] = *std::max_element(drawn.begin(), drawn.end());
    }
    count_load(state);
    state.SetLabel("goal: first page within 100 ms");
}
BENCHMARK(BM_ShortcutToFirstPage)->Iterations(7)->UseManualTime()->Unit(benchmark::kMillisecond);

// The CPU the program and every process below it use over `span`, in percent of one core.
double cpu_percent_over(pid_t root, std::chrono::seconds span) {
    auto family = family_of(root);
    long before = ticks_of(family);
    auto start = Clock::now();
    std::this_thread::sleep_for(span);
    return static_cast<double>(ticks_of(family) - before) * 100 / static_cast<double>(sysconf(_SC_CLK_TCK)) /
           (ms_since(start) / 1000);
}

// The panel left open and idle on a row copied on this machine, whose dot pulses: the CPU the
// program and its processes use together, in percent of one core, over 30 s for each iteration.
// After the openings timed above, since its copy changes the first page. The goal: at most 3 % of
// a core.
void BM_OpenPanelIdleCpu(benchmark::State& state) {
    Desk& d = the_desk();
    x11::testing::XClient& x = d.session->x();
    // Owns the clipboard until the program has read it; ends with the benchmark.
    Child copy = Child::start({"xclip", "-selection", "clipboard", "-quiet"}, "本机的复制");
    d.shortcut->press();
    if (!wait_until([&] { return viewable(x); }, 20s)) {
        state.SkipWithError("the shortcut did not open the panel");
        return;
    }
    // The copy's row on top moves every row down: far more than the dot's few pixels.
    if (!wait_until([&] { return !same_picture(list_pixels(x, d.window), d.first_page); }, 30s)) {
        state.SkipWithError("the copy made on this machine was not listed");
        return;
    }
    // The copy's own work is done first: storing it, and the search index's upkeep after the next
    // maintenance (within a minute; beside a long history it takes a core for many seconds). The
    // pulse alone keeps the processes above the idle line above, so settled here is at most a
    // quarter of a core over 5 s.
    auto settling = Clock::now();
    std::this_thread::sleep_for(65s);
    for (bool settled = false; !settled;) {
        settled = cpu_percent_over(d.program.pid(), 5s) < 25;
        if (!settled && Clock::now() - settling > 240s) {
            std::printf("(the program did not settle after the copy)\n");
            break;
        }
    }
    std::printf("\nsettled %.0f s after the copy was listed\n", ms_since(settling) / 1000);
    std::vector<double> percent;
    for (auto _ : state) {
        percent.push_back(cpu_percent_over(d.program.pid(), 30s));
        state.SetIterationTime(30);
    }
    bool still_open = viewable(x);
    d.hide();
    if (!still_open) {
        state.SkipWithError("the panel did not stay open");
        return;
    }
    double load[3] = {0, 0, 0};
    std::printf("\nThe panel open and idle on a row of this machine: %% of a core, each 30 s:");
    for (double p : percent) std::printf(" %.2f", p);
    if (getloadavg(load, 3) == 3) std::printf("  (load %.2f %.2f %.2f)", load[0], load[1], load[2]);
    std::printf("\n");
    std::sort(percent.begin(), percent.end());
    state.counters["cpu_median_percent"] = percent[percent.size() / 2];
    state.counters["cpu_max_percent"] = percent.back();
    state.counters["load_1min"] = load[0];
    state.SetLabel("goal: at most 3 % of a core");
}
BENCHMARK(BM_OpenPanelIdleCpu)->Iterations(3)->UseManualTime()->Unit(benchmark::kSecond);

// Whether none of `pids` is a live process any more (gone, or a zombie left for its new parent).
bool all_ended(const std::vector<pid_t>& pids) {
    return std::all_of(pids.begin(), pids.end(), [](pid_t pid) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
        std::string stat((std::istreambuf_iterator<char>(in)), {});
        auto close = stat.rfind(')');
        return close == std::string::npos || stat.compare(close + 2, 1, "Z") == 0;
    });
}

// Last of the benchmarks, since it ends the program. The floor: the web engine alone, set up as the program
// sets it up, in a window of the panel's size holding an empty page, shown once and hidden, measured idle the
// same way once the program and its processes have ended (running beside them it would share their pages).
void BM_EngineFloor(benchmark::State& state) {
    Desk& d = the_desk();
    int width = 400, height = 600;
    if (auto* g = xcb_get_geometry_reply(d.session->x().c(), xcb_get_geometry(d.session->x().c(), d.window),
                                         nullptr)) {
        width = g->width, height = g->height;
        free(g);
    }
    auto program_family = family_of(d.program.pid());
    d.program.stop();
    if (!wait_until([&] { return all_ended(program_family); }, 60s)) {
        state.SkipWithError("the program's processes did not end");
        return;
    }
    const std::string log = "floor.log";
    std::filesystem::remove(d.session->home() / log);  // its line must be this run's
    Child floor = Child::start({floor_path, std::to_string(width), std::to_string(height)}, {},
                               (d.session->home() / log).string());
    for (auto _ : state) {
        if (!wait_until([&] { return d.session->log_text(log).find("hidden") != std::string::npos; }, 60s)) {
            state.SkipWithError(
                ("the floor's page was not drawn and hidden: " + d.session->log_text(log)).c_str());
            return;
        }
        if (!wait_for_idle(floor.pid(), settle_after_hide, 120s))
            std::printf("(the floor did not become idle)\n");
    }
    auto family = family_of(floor.pid());
    std::printf("\nThe floor: the web engine alone with an empty page in a %dx%d window, hidden (kB):\n",
                width, height);
    auto [sum, root] = report_family(family);
    if (program_sum) {
        std::printf(
            "  the program's processes above the floor: %+ld kB PSS, %+ld kB USS, %+ld kB private dirty\n",
            program_sum->pss - sum.pss, program_sum->uss - sum.uss,
            program_sum->private_dirty - sum.private_dirty);
        state.counters["program_over_floor_PSS_kB"] = static_cast<double>(program_sum->pss - sum.pss);
    }
    if (auto others = other_web_processes(family); !others.empty()) {
        std::printf("  NOTE: %zu web process(es) of another program run beside it\n", others.size());
        state.SetLabel("another web process runs beside it");
    }
    state.counters["floor_PSS_kB"] = static_cast<double>(sum.pss);
    state.counters["floor_USS_kB"] = static_cast<double>(sum.uss);
    floor.stop();
}
BENCHMARK(BM_EngineFloor)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]).starts_with("--items=")) items_wanted = std::atoi(argv[i] + 8);
        if (std::string_view(argv[i]).starts_with("--idle=")) idle_seconds = std::atoi(argv[i] + 7);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    if (desk) desk->program.stop();
    desk.reset();
    benchmark::Shutdown();
    return 0;
}
