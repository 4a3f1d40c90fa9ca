#pragma once
// The fakes of the smaller services: platform facts, links, one instance per user, start at login,
// data protection bound to a fake user, files (real files in the world's folder, with failure
// switches), named threads (joined when the world ends) and an OCR engine that answers scripted
// lines.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/api/clock.hpp"
#include "platform/api/data_protection.hpp"
#include "platform/api/files.hpp"
#include "platform/api/ocr_engine.hpp"
#include "platform/api/shell.hpp"
#include "platform/api/single_instance.hpp"
#include "platform/api/start_at_login.hpp"
#include "platform/api/system.hpp"
#include "platform/api/threads.hpp"
#include "platform/api/url_opener.hpp"
#include "platform/fake/failures.hpp"

namespace quorvel::platform::fake {

// The chassis query answers as scripted: done with an output, failed, or running until stopped.
// Fails by name: "app_data_folder", "start_chassis_query".
class FakeSystem final : public System {
  public:
    struct Chassis {
        ChassisQuery::Poll::State ends_as = ChassisQuery::Poll::State::done;
        std::string output = "3";  // a desktop
        bool never_ends = false;   // keeps running until stopped
    };

    explicit FakeSystem(std::filesystem::path home) : home_(std::move(home)) {}
    std::optional<std::string> device_name() override { return device_name_; }
    std::string platform_name() override { return "FakeOS"; }
    std::string storage_protection() override { return "SQLCipher 4 with a key under fake data protection"; }
    Result<std::filesystem::path> app_data_folder(std::string_view identifier) override;
    std::optional<std::string> os_release() override;
    Result<std::unique_ptr<ChassisQuery>> start_chassis_query() override;

    void set_device_name(std::optional<std::string> name) { device_name_ = std::move(name); }
    void set_os_release(std::optional<std::string> text);
    void set_chassis(Chassis chassis);
    // Queries started, and those stopped while they were still running.
    std::size_t chassis_queries() const;
    std::size_t chassis_queries_stopped() const;
    const std::filesystem::path& home() const { return home_; }
    Failures& failures() { return failures_; }

  private:
    class Query;
    std::filesystem::path home_;
    std::optional<std::string> device_name_ = "fake-desk";
    mutable std::mutex mutex_;
    std::optional<std::string> os_release_ = "PRETTY_NAME=\"FakeOS 1\"\n";
    Chassis chassis_;
    std::size_t queries_ = 0;
    std::shared_ptr<std::size_t> stopped_ = std::make_shared<std::size_t>(0);
    Failures failures_;
};

class FakeUrlOpener final : public UrlOpener {
  public:
    Status open(std::string_view url) override;
    std::vector<std::string> opened() const;
    Failures& failures() { return failures_; }

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> opened_;
    Failures failures_;
};

// The first claim in a world is the primary instance; every later one hands its arguments over
// through the primary's main-thread queue. Fails by name: "claim".
class FakeSingleInstance final : public SingleInstance {
  public:
    explicit FakeSingleInstance(Shell& shell) : shell_(shell) {}
    Result<InstanceClaim> claim(const std::vector<std::string>& arguments, const std::string& working_folder,
                                SecondInstanceHandler on_second_instance) override;
    Failures& failures() { return failures_; }
    std::size_t hand_overs() const { return hand_overs_; }
    // The primary instance ended; the next claim becomes the primary.
    void release();

  private:
    Shell& shell_;
    std::mutex mutex_;
    std::shared_ptr<SecondInstanceHandler> primary_;
    std::size_t hand_overs_ = 0;
    Failures failures_;
};

// Fails by name: "value_size", "read_value", "open_for_writing", "set_value", "delete_value",
// "executable_path".
class FakeStartAtLogin final : public StartAtLogin {
  public:
    Result<std::optional<std::uint32_t>> value_size() override;
    Result<Bytes> read_value(std::uint32_t size) override;
    Status open_for_writing() override;
    Status set_value(ByteView utf16_with_terminator) override;
    Result<bool> delete_value() override;
    Result<std::string> executable_path() override;

    void set_stored(std::optional<Bytes> value);
    std::optional<Bytes> stored() const;
    void set_executable(std::string path) { executable_ = std::move(path); }
    Failures& failures() { return failures_; }

  private:
    mutable std::mutex mutex_;
    std::optional<Bytes> value_;
    std::string executable_ = "/opt/quorvel/bin/quorvel";
    Failures failures_;
};

// Blobs name the fake user who protected them; another user cannot unprotect them. Fails by name:
// "protect", "unprotect".
class FakeDataProtection final : public DataProtection {
  public:
    Result<Bytes> protect(ByteView data, std::string_view description) override;
    Result<Bytes> unprotect(ByteView blob) override;

    void set_user(std::string user);
    // The description carried by a blob of this fake, if it is one.
    static std::optional<std::string> description_of(ByteView blob);
    Failures& failures() { return failures_; }

  private:
    std::mutex mutex_;
    std::string user_ = "alice";
    Failures failures_;
};

// Real files through the standard library; flush() reaches the system's cache only. Fails by name:
// "read_file", "create_new", "create_or_truncate", "append_to", "write", "flush", "rename_over",
// "remove_file", "create_directories", "make_private".
class FakeFiles final : public Files {
  public:
    bool exists(const std::filesystem::path& path) override;
    Result<Bytes> read_file(const std::filesystem::path& path) override;
    Result<std::unique_ptr<NewFile>> create_new(const std::filesystem::path& path) override;
    Result<std::unique_ptr<NewFile>> create_or_truncate(const std::filesystem::path& path) override;
    Result<std::unique_ptr<NewFile>> append_to(const std::filesystem::path& path) override;
    Status rename_over(const std::filesystem::path& from, const std::filesystem::path& to) override;
    std::optional<std::uint64_t> file_size(const std::filesystem::path& path) override;
    Status remove_file(const std::filesystem::path& path) override;
    Status create_directories(const std::filesystem::path& path) override;
    Status make_private(const std::filesystem::path& folder) override;

    std::vector<std::filesystem::path> removed() const;
    // The folders made private, in order.
    std::vector<std::filesystem::path> made_private() const;
    Failures& failures() { return failures_; }

  private:
    class File;
    mutable std::mutex mutex_;
    std::vector<std::filesystem::path> removed_;
    std::vector<std::filesystem::path> made_private_;
    Failures failures_;
};

// Threads of the program, each joined when the world ends. Fails by the thread's name.
class FakeThreads final : public Threads {
  public:
    ~FakeThreads() override;
    Result<std::unique_ptr<Thread>> start(const ThreadSpec& spec, std::function<void()> body) override;

    std::vector<ThreadSpec> started() const;
    void join_all();
    Failures& failures() { return failures_; }

  private:
    struct Entry;
    class Handle;
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<Entry>> entries_;
    std::vector<ThreadSpec> started_;
    Failures failures_;
};

// Answers every recognition with the scripted lines, after the bitmap's size, its time limit and
// the clock's time are recorded. Its scale rule is the Windows engine's, enlarging small pictures,
// unless a test sets another. A tag starting with "x-" is refused as malformed; a tag not
// installed gives no engine. Its texts are those of the Windows engine, so tests see the texts
// the core builds from them as that platform gives them. Fails by name: "begin", "languages",
// "recognize", "language_tag". While held, recognitions wait until released or until their time
// limit has passed on the clock, and then fail as a cancelled engine does.
class FakeOcrEngine final : public OcrEngine {
  public:
    struct Recognition {
        std::uint32_t width = 0, height = 0;
        std::string language;
        std::chrono::nanoseconds time_limit{0};
        std::int64_t at_ms = 0;  // the clock's UTC time when it began
    };

    explicit FakeOcrEngine(Clock& clock) : clock_(clock) {}

    OcrEngineTexts texts() const override;
    Result<std::unique_ptr<OcrSession>> begin() override;

    void set_languages(std::vector<OcrLanguageInfo> languages);
    void set_lines(std::vector<OcrLine> lines);
    void set_max_dimension(std::uint32_t pixels);
    void set_scale_rule(OcrScaleRule rule);
    // The next recognitions throw instead of answering, as an engine that breaks down would.
    void set_throwing(bool throwing);
    void hold();
    void release();
    // Waits in real time (at most `limit`) until `count` recognitions are running.
    bool wait_for_running(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(20));

    std::vector<Recognition> recognitions() const;
    // Sizes of the bitmaps recognised so far.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> recognised() const;
    std::size_t sessions_begun() const;
    std::size_t sessions_open() const;
    Failures& failures() { return failures_; }

  private:
    class Session;
    class Recognizer;
    Clock& clock_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<OcrLanguageInfo> languages_{{"en-US", "English (United States)"}};
    std::vector<OcrLine> lines_;
    std::uint32_t max_dimension_ = 10'000;
    OcrScaleRule scale_rule_ = OcrEnlargeSmallPictures{};
    bool throwing_ = false;
    bool held_ = false;
    std::size_t running_ = 0;
    std::size_t sessions_begun_ = 0;
    std::size_t sessions_open_ = 0;
    std::vector<Recognition> recognitions_;
    Failures failures_;
};

}  // namespace quorvel::platform::fake
