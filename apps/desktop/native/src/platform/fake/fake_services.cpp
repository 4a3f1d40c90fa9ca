/*
 * Fakes the remaining system services: system facts, links, the single-instance claim, start at
 * login, data protection, files, threads and text recognition. Operations that can be made to fail
 * usually ask failures_ under their own name first, before they change any state, and then lock
 * the fake's mutex to use what a test has set or to record what the program did. The file and
 * thread fakes do real disk work and start real threads, while the others stay in memory. Several
 * hand out objects that refer back to the fake, so the fake must outlive them.
 */
#include "platform/fake/fake_services.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

#include "quorvel/support/crypto.hpp"

namespace quorvel::platform::fake {

// ---- FakeSystem, FakeUrlOpener ----

Result<std::filesystem::path> FakeSystem::app_data_folder(std::string_view identifier) {
    if (auto st = failures_.check("app_data_folder"); !st) return std::unexpected(st.error());
    // Only builds the path; the folder itself is not created here.
    return home_ / "data" / std::string(identifier);
}

// Works on its own copy of the chassis settings, so set_chassis() affects queries started
// afterwards and not this one. It borrows the mutex of the fake that started it, to guard the
// shared count of stopped queries.
class FakeSystem::Query final : public ChassisQuery {
  public:
    Query(Chassis chassis, std::shared_ptr<std::size_t> stopped, std::mutex& mutex)
        : chassis_(std::move(chassis)), stopped_(std::move(stopped)), mutex_(mutex) {}
    Poll poll() override {
        if (ended_) return {Poll::State::failed, {}};
        // Gives the same default answer on every poll until stop() is called.
        if (chassis_.never_ends) return {};
        // A query that does end has its final answer ready at the first poll, and repeats it on
        // later ones.
        return {chassis_.ends_as, chassis_.output};
    }
    void stop() override {
        // Stopping counts once, and only for a query that would not end by itself; a second stop()
        // or one on a finished query changes nothing.
        if (ended_ || !chassis_.never_ends) return;
        ended_ = true;
        std::lock_guard lock(mutex_);
        ++*stopped_;
    }

  private:
    Chassis chassis_;
    std::shared_ptr<std::size_t> stopped_;
    std::mutex& mutex_;
    bool ended_ = false;
};

std::optional<std::string> FakeSystem::os_release() {
    std::lock_guard lock(mutex_);
    return os_release_;
}

Result<std::unique_ptr<ChassisQuery>> FakeSystem::start_chassis_query() {
    if (auto st = failures_.check("start_chassis_query"); !st) return std::unexpected(st.error());
    std::lock_guard lock(mutex_);
    // A start refused by the failure switch has already returned, so it is not counted.
    ++queries_;
    return std::make_unique<Query>(chassis_, stopped_, mutex_);
}

void FakeSystem::set_os_release(std::optional<std::string> text) {
    std::lock_guard lock(mutex_);
    os_release_ = std::move(text);
}

void FakeSystem::set_chassis(Chassis chassis) {
    std::lock_guard lock(mutex_);
    chassis_ = std::move(chassis);
}

std::size_t FakeSystem::chassis_queries() const {
    std::lock_guard lock(mutex_);
    return queries_;
}

std::size_t FakeSystem::chassis_queries_stopped() const {
    std::lock_guard lock(mutex_);
    return *stopped_;
}

Status FakeUrlOpener::open(std::string_view url) {
    if (auto st = failures_.check("open"); !st) return st;
    std::lock_guard lock(mutex_);
    // Records only links that were accepted; a refused open leaves no trace in opened().
    opened_.emplace_back(url);
    return {};
}

std::vector<std::string> FakeUrlOpener::opened() const {
    std::lock_guard lock(mutex_);
    return opened_;
}

// ---- FakeSingleInstance ----

Result<InstanceClaim> FakeSingleInstance::claim(const std::vector<std::string>& arguments,
                                                const std::string& working_folder,
                                                SecondInstanceHandler on_second_instance) {
    if (auto st = failures_.check("claim"); !st) return std::unexpected(st.error());
    std::lock_guard lock(mutex_);
    // The first claim wins and its handler is kept for later claimants. Its own arguments and
    // folder are not passed to anybody.
    if (!primary_) {
        primary_ = std::make_shared<SecondInstanceHandler>(std::move(on_second_instance));
        return InstanceClaim::primary;
    }
    ++hand_overs_;
    // The posted task shares ownership of the handler, so release() may drop primary_ before the
    // task runs. The arguments and the folder are captured by copy because the caller's references
    // may be gone by then.
    auto handler = primary_;
    auto posted =
        shell_.post_to_main([handler, arguments, working_folder] { (*handler)(arguments, working_folder); });
    if (!posted) return std::unexpected(posted.error());
    return InstanceClaim::handed_over;
}

void FakeSingleInstance::release() {
    std::lock_guard lock(mutex_);
    // The next claim after this becomes the primary one and installs its own handler.
    primary_.reset();
}

// ---- FakeStartAtLogin ----

Result<std::optional<std::uint32_t>> FakeStartAtLogin::value_size() {
    if (auto st = failures_.check("value_size"); !st) return std::unexpected(st.error());
    std::lock_guard lock(mutex_);
    // A missing value is a success with nothing in it, distinct from a failed query and from a
    // stored value of size 0.
    if (!value_) return std::optional<std::uint32_t>();
    return std::optional<std::uint32_t>(std::uint32_t(value_->size()));
}

Result<Bytes> FakeStartAtLogin::read_value(std::uint32_t size) {
    if (auto st = failures_.check("read_value"); !st) return std::unexpected(st.error());
    std::lock_guard lock(mutex_);
    // `size` normally comes from an earlier value_size() call. If the value has been deleted or
    // has grown since then, the read fails rather than returning part of it.
    if (!value_ || value_->size() > size) return fail("the value changed while it was read");
    // The result has exactly the requested size: 10 stored bytes read with size 12 end in two zero
    // bytes.
    Bytes out(size, 0);
    std::copy(value_->begin(), value_->end(), out.begin());
    return out;
}

Status FakeStartAtLogin::open_for_writing() {
    // Nothing is really opened; this is a separate step so that a test can refuse write access
    // before set_value() is reached.
    return failures_.check("open_for_writing");
}

Status FakeStartAtLogin::set_value(ByteView utf16_with_terminator) {
    if (auto st = failures_.check("set_value"); !st) return st;
    std::lock_guard lock(mutex_);
    // Stored byte for byte, so a terminator in the input counts in value_size() and comes back
    // from read_value().
    value_ = Bytes(utf16_with_terminator.begin(), utf16_with_terminator.end());
    return {};
}

Result<bool> FakeStartAtLogin::delete_value() {
    if (auto st = failures_.check("delete_value"); !st) return std::unexpected(st.error());
    std::lock_guard lock(mutex_);
    // Deleting a value that is not there succeeds and answers false.
    bool had = value_.has_value();
    value_.reset();
    return had;
}

Result<std::string> FakeStartAtLogin::executable_path() {
    if (auto st = failures_.check("executable_path"); !st) return std::unexpected(st.error());
    std::lock_guard lock(mutex_);
    return executable_;
}

void FakeStartAtLogin::set_stored(std::optional<Bytes> value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
}

std::optional<Bytes> FakeStartAtLogin::stored() const {
    std::lock_guard lock(mutex_);
    return value_;
}

// ---- FakeDataProtection ----
// A blob: "QFDP", the user's name and the description (each after a one-byte length), then the
// data with every byte flipped, so that a key never lies in a file in the clear.

namespace {
constexpr std::string_view blob_magic = "QFDP";
// XOR with the same mask undoes itself, so protect() and unprotect() share it: 0x41 becomes 0xe4,
// and 0xe4 becomes 0x41 again.
constexpr std::uint8_t blob_mask = 0xa5;

// The two texts are copies, but `masked` is a view into the blob that was parsed, so the blob must
// stay alive while it is used.
struct ParsedBlob {
    std::string user;
    std::string description;
    ByteView masked;
};

// Reads the fields from front to back, with `at` as the position of the next unread byte. For user
// "ann" and description "key" the magic takes 4 bytes and each text 1 + 3, so the data starts at
// offset 12. Nothing is returned when a field is cut short.
std::optional<ParsedBlob> parse_blob(ByteView blob) {
    std::size_t at = blob_magic.size();
    // The size is compared first because first(at) requires at least that many bytes.
    if (blob.size() < at || as_text(blob.first(at)) != blob_magic) return std::nullopt;
    auto take_text = [&](std::string& out) {
        if (at >= blob.size()) return false;
        std::size_t n = blob[at++];
        // Compares with the bytes that are left, which cannot wrap since `at` is at most the
        // blob's size here. A length of 0 is valid and gives an empty text.
        if (blob.size() - at < n) return false;
        out.assign(as_text(blob.subspan(at, n)));
        at += n;
        return true;
    };
    ParsedBlob parsed;
    if (!take_text(parsed.user) || !take_text(parsed.description)) return std::nullopt;
    // May be empty: protecting no data gives a blob that ends right after the description.
    parsed.masked = blob.subspan(at);
    return parsed;
}
}  // namespace

Result<Bytes> FakeDataProtection::protect(ByteView data, std::string_view description) {
    if (auto st = failures_.check("protect"); !st) return std::unexpected(st.error());
    std::lock_guard lock(mutex_);
    // Each length has to fit its single byte. A name of 256 bytes would be stored as length 0, and
    // parsing would then read the name's own bytes as the next fields.
    if (user_.size() > 255 || description.size() > 255) return fail("fake data protection: name too long");
    Bytes blob(blob_magic.begin(), blob_magic.end());
    blob.push_back(std::uint8_t(user_.size()));
    blob.insert(blob.end(), user_.begin(), user_.end());
    blob.push_back(std::uint8_t(description.size()));
    blob.insert(blob.end(), description.begin(), description.end());
    for (std::uint8_t b : data) blob.push_back(b ^ blob_mask);
    return blob;
}

Result<Bytes> FakeDataProtection::unprotect(ByteView blob) {
    if (auto st = failures_.check("unprotect"); !st) return std::unexpected(st.error());
    std::lock_guard lock(mutex_);
    auto parsed = parse_blob(blob);
    if (!parsed) return fail("fake data protection: the data is not a protected blob");
    // Compares with the user set at this moment, so blobs made before set_user() become unreadable
    // and work again once the old name is set back.
    if (parsed->user != user_) return fail("fake data protection: the key is not valid for this user");
    Bytes plain;
    plain.reserve(parsed->masked.size());
    for (std::uint8_t b : parsed->masked) plain.push_back(b ^ blob_mask);
    return plain;
}

void FakeDataProtection::set_user(std::string user) {
    std::lock_guard lock(mutex_);
    user_ = std::move(user);
}

// Reads the description whoever the blob belongs to. It needs no lock because it touches nothing
// but its argument.
std::optional<std::string> FakeDataProtection::description_of(ByteView blob) {
    auto parsed = parse_blob(blob);
    if (!parsed) return std::nullopt;
    return parsed->description;
}

// ---- FakeFiles ----

namespace {
// Builds one text from the action, the path and the system's message for an errno value, so `code`
// must be such a value.
Error file_error(std::string_view what, const std::filesystem::path& path, int code) {
    return Error{std::string(what) + " " + path.string() + ": " + std::generic_category().message(code),
                 ErrorKind::io};
}
}  // namespace

// Owns the C stream and closes it on destruction. The stream is buffered, so written bytes may not
// show in the file before flush() or the destructor.
class FakeFiles::File final : public NewFile {
  public:
    // `file` must not be null, since the destructor closes it unconditionally; the functions that
    // create a File test for that first.
    File(FakeFiles& files, std::FILE* file) : files_(files), file_(file) {}
    ~File() override { std::fclose(file_); }
    Status write(ByteView bytes) override {
        if (auto st = files_.failures_.check("write"); !st) return st;
        // An empty view is skipped because its data pointer may be null. A short count is a
        // failure, though part of the bytes may already have been taken.
        if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size()) {
            return fail("write failed", ErrorKind::io);
        }
        return {};
    }
    Status flush() override {
        if (auto st = files_.failures_.check("flush"); !st) return st;
        // Hands the buffered bytes to the operating system; it does not wait for them to reach the
        // disk.
        if (std::fflush(file_) != 0) return fail("flush failed", ErrorKind::io);
        return {};
    }

  private:
    FakeFiles& files_;
    std::FILE* file_;
};

bool FakeFiles::exists(const std::filesystem::path& path) {
    std::error_code ec;
    // Follows symbolic links, so a link whose target is gone counts as missing. With the error
    // code nothing is thrown, and a path that cannot be examined is also reported as missing.
    auto status = std::filesystem::status(path, ec);
    return !ec && std::filesystem::exists(status);
}

Result<Bytes> FakeFiles::read_file(const std::filesystem::path& path) {
    if (auto st = failures_.check("read_file"); !st) return std::unexpected(st.error());
    std::ifstream in(path, std::ios::binary);
    // The stream gives no dependable error code, so every failure to open is reported as a missing
    // file.
    if (!in) return std::unexpected(file_error("cannot open", path, ENOENT));
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    Bytes content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::unexpected(file_error("cannot read", path, EIO));
    return content;
}

Result<std::unique_ptr<NewFile>> FakeFiles::create_new(const std::filesystem::path& path) {
    if (auto st = failures_.check("create_new"); !st) return std::unexpected(st.error());
    // Cleared so that an old error is not reported if fopen fails without setting one; the
    // fallback code is used in that case.
    errno = 0;
    // The "x" makes fopen fail when the file exists, so the test and the creation are a single
    // step and existing content is left alone.
    std::FILE* file = std::fopen(path.c_str(), "wbx");
    if (!file) return std::unexpected(file_error("cannot create", path, errno ? errno : EEXIST));
    return std::make_unique<File>(*this, file);
}

Result<std::unique_ptr<NewFile>> FakeFiles::create_or_truncate(const std::filesystem::path& path) {
    if (auto st = failures_.check("create_or_truncate"); !st) return std::unexpected(st.error());
    std::error_code ec;
    // fopen would follow a link and empty its target, so a link is refused before the opening that
    // truncates.
    if (std::filesystem::is_symlink(path, ec)) return std::unexpected(file_error("cannot open", path, ELOOP));
    errno = 0;
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) return std::unexpected(file_error("cannot open", path, errno ? errno : EIO));
    return std::make_unique<File>(*this, file);
}

Result<std::unique_ptr<NewFile>> FakeFiles::append_to(const std::filesystem::path& path) {
    if (auto st = failures_.check("append_to"); !st) return std::unexpected(st.error());
    errno = 0;
    // Creates the file when it is missing; otherwise each write goes to the current end and the
    // old content stays.
    std::FILE* file = std::fopen(path.c_str(), "ab");
    if (!file) return std::unexpected(file_error("cannot open", path, errno ? errno : EIO));
    return std::make_unique<File>(*this, file);
}

Status FakeFiles::rename_over(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (auto st = failures_.check("rename_over"); !st) return st;
    std::error_code ec;
    // Replaces an existing file at `to`. The error text names the source path alone.
    std::filesystem::rename(from, to, ec);
    if (ec) return std::unexpected(file_error("cannot rename", from, ec.value()));
    return {};
}

std::optional<std::uint64_t> FakeFiles::file_size(const std::filesystem::path& path) {
    std::error_code ec;
    auto size = std::filesystem::file_size(path, ec);
    // A missing file and one whose size cannot be read both give nothing. This query has no
    // failure switch.
    if (ec) return std::nullopt;
    return size;
}

Status FakeFiles::remove_file(const std::filesystem::path& path) {
    if (auto st = failures_.check("remove_file"); !st) return st;
    std::error_code ec;
    // remove() also returns false when there was no such file, so removing a missing file counts
    // as a failure and is not recorded.
    if (!std::filesystem::remove(path, ec))
        return std::unexpected(file_error("cannot remove", path, ec.value()));
    std::lock_guard lock(mutex_);
    removed_.push_back(path);
    return {};
}

Status FakeFiles::create_directories(const std::filesystem::path& path) {
    if (auto st = failures_.check("create_directories"); !st) return st;
    std::error_code ec;
    // A folder that exists already is no error, so this can be called repeatedly for the same
    // path.
    std::filesystem::create_directories(path, ec);
    if (ec) return std::unexpected(file_error("cannot create folder", path, ec.value()));
    return {};
}

Status FakeFiles::make_private(const std::filesystem::path& folder) {
    if (auto st = failures_.check("make_private"); !st) return st;
    std::lock_guard lock(mutex_);
    // Only notes the folder for the test; its permissions on disk are not changed.
    made_private_.push_back(folder);
    return {};
}

std::vector<std::filesystem::path> FakeFiles::made_private() const {
    std::lock_guard lock(mutex_);
    return made_private_;
}

std::vector<std::filesystem::path> FakeFiles::removed() const {
    std::lock_guard lock(mutex_);
    return removed_;
}

// ---- FakeThreads ----

struct FakeThreads::Entry {
    // Lets a handle and join_all() join the same thread: the second caller waits here until the
    // first has finished, then finds the thread no longer joinable.
    std::mutex mutex;
    std::thread thread;
    void join() {
        std::lock_guard lock(mutex);
        // A thread cannot wait for itself, so a call from inside the body returns at once and
        // leaves the thread to be joined by somebody else.
        if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
    }
};

// Shares the entry with the list in the fake. Dropping a handle neither joins nor detaches its
// thread, which is then left for join_all().
class FakeThreads::Handle final : public Thread {
  public:
    explicit Handle(std::shared_ptr<Entry> entry) : entry_(std::move(entry)) {}
    void join() override { entry_->join(); }

  private:
    std::shared_ptr<Entry> entry_;
};

FakeThreads::~FakeThreads() {
    // Destroying a std::thread that is still joinable ends the program, so all are joined first.
    // Every body must therefore be able to finish by the time the fake is destroyed.
    join_all();
}

Result<std::unique_ptr<Thread>> FakeThreads::start(const ThreadSpec& spec, std::function<void()> body) {
    // The thread's name serves as the operation name, so a test can make one particular thread
    // fail to start.
    if (auto st = failures_.check(spec.name); !st) return std::unexpected(st.error());
    auto entry = std::make_shared<Entry>();
    {
        std::lock_guard lock(entry->mutex);
        entry->thread = std::thread(std::move(body));
    }
    // The body may already be running at this point, so it cannot rely on finding itself in
    // started().
    std::lock_guard lock(mutex_);
    entries_.push_back(entry);
    started_.push_back(spec);
    return std::make_unique<Handle>(entry);
}

std::vector<ThreadSpec> FakeThreads::started() const {
    std::lock_guard lock(mutex_);
    return started_;
}

void FakeThreads::join_all() {
    std::vector<std::shared_ptr<Entry>> entries;
    {
        std::lock_guard lock(mutex_);
        // Joins from a copy, without holding mutex_, because a thread being waited for may itself
        // call start() or started(), which need that mutex. Entries stay listed, and joining them
        // again does nothing.
        entries = entries_;
    }
    for (auto& entry : entries) entry->join();
}

// ---- FakeOcrEngine ----

class FakeOcrEngine::Recognizer final : public OcrRecognizer {
  public:
    // Copies the tag, so a later set_languages() does not affect this recognizer. The other
    // settings are read from the engine at each call.
    Recognizer(FakeOcrEngine& engine, std::string tag) : engine_(engine), tag_(std::move(tag)) {}
    std::uint32_t max_image_dimension() override {
        std::lock_guard lock(engine_.mutex_);
        return engine_.max_dimension_;
    }
    OcrScaleRule scale_rule() override {
        std::lock_guard lock(engine_.mutex_);
        return engine_.scale_rule_;
    }
    // Records the request, waits while the engine is held, then takes the first outcome that
    // applies: cancelled, exception, armed failure, or the lines set by the test. The pixels are
    // not looked at.
    Result<std::vector<OcrLine>> recognize(const BgraBitmap& bitmap,
                                           std::chrono::nanoseconds time_limit) override {
        std::unique_lock lock(engine_.mutex_);
        // Recorded before the outcome is known, so cancelled and failing runs appear in
        // recognitions() as well.
        engine_.recognitions_.push_back(
            {bitmap.width, bitmap.height, tag_, time_limit, engine_.clock_.now_ms()});
        ++engine_.running_;
        engine_.changed_.notify_all();
        // Measured on the engine's clock: started at 5 s with a limit of 2 s, a held run is
        // cancelled at 7 s.
        const auto deadline = engine_.clock_.monotonic_now() + time_limit;
        bool cancelled = false;
        // Waking up is not enough to leave, since changed_ is also signalled when other runs
        // start. A timeout cancels only if the engine is still held, so a release that arrives
        // together with the deadline lets the run succeed.
        while (engine_.held_ && !cancelled)
            cancelled =
                engine_.clock_.wait_until(lock, engine_.changed_, deadline) == std::cv_status::timeout &&
                engine_.held_;
        // Done before every way out, the exception included, so that running_ does not keep
        // counting a finished run.
        --engine_.running_;
        if (cancelled) return fail("the recognition was cancelled at its time limit");
        if (engine_.throwing_) throw std::runtime_error("the fake engine broke down");
        // The failure switches have their own mutex, so the engine's is given up for the check and
        // taken again to copy the lines.
        lock.unlock();
        if (auto st = engine_.failures_.check("recognize"); !st) return std::unexpected(st.error());
        lock.lock();
        return engine_.lines_;
    }
    Result<std::string> language_tag() override {
        if (auto st = engine_.failures_.check("language_tag"); !st) return std::unexpected(st.error());
        return tag_;
    }

  private:
    FakeOcrEngine& engine_;
    std::string tag_;
};

// The constructor and destructor keep the open count in step with the living sessions, so a test
// can see whether the program let them all go. sessions_begun_ only grows.
class FakeOcrEngine::Session final : public OcrSession {
  public:
    explicit Session(FakeOcrEngine& engine) : engine_(engine) {
        std::lock_guard lock(engine_.mutex_);
        ++engine_.sessions_begun_;
        ++engine_.sessions_open_;
    }
    ~Session() override {
        std::lock_guard lock(engine_.mutex_);
        --engine_.sessions_open_;
    }
    Result<std::vector<OcrLanguageInfo>> languages() override {
        if (auto st = engine_.failures_.check("languages"); !st) return std::unexpected(st.error());
        std::lock_guard lock(engine_.mutex_);
        return engine_.languages_;
    }
    Result<std::unique_ptr<OcrRecognizer>> for_language(std::string_view tag) override {
        // A malformed tag is an error, whereas a well-formed tag of a language that is not
        // installed succeeds with a null recognizer. Callers have to handle both.
        if (tag.starts_with("x-")) return fail("the language tag is malformed");
        std::lock_guard lock(engine_.mutex_);
        for (const auto& language : engine_.languages_) {
            // The comparison is exact: "en-us" does not find "en-US".
            if (language.tag == tag) return std::make_unique<Recognizer>(engine_, language.tag);
        }
        return std::unique_ptr<OcrRecognizer>();
    }
    std::unique_ptr<OcrRecognizer> for_user_profile() override {
        std::lock_guard lock(engine_.mutex_);
        // The first language in the list plays the user's preferred one; without any language
        // there is no recognizer.
        if (engine_.languages_.empty()) return nullptr;
        return std::make_unique<Recognizer>(engine_, engine_.languages_.front().tag);
    }

  private:
    FakeOcrEngine& engine_;
};

OcrEngineTexts FakeOcrEngine::texts() const {
    return {"Windows",
            "未安装 OCR 语言组件，请在 Windows 设置 → 时间和语言 → "
            "语言和区域中添加语言并安装基本输入/文字识别组件"};
}

Result<std::unique_ptr<OcrSession>> FakeOcrEngine::begin() {
    if (auto st = failures_.check("begin"); !st) return std::unexpected(st.error());
    // A refused begin() creates no session, so neither session count moves.
    return std::make_unique<Session>(*this);
}

void FakeOcrEngine::set_languages(std::vector<OcrLanguageInfo> languages) {
    std::lock_guard lock(mutex_);
    languages_ = std::move(languages);
}

void FakeOcrEngine::set_lines(std::vector<OcrLine> lines) {
    std::lock_guard lock(mutex_);
    lines_ = std::move(lines);
}

void FakeOcrEngine::set_max_dimension(std::uint32_t pixels) {
    std::lock_guard lock(mutex_);
    max_dimension_ = pixels;
}

void FakeOcrEngine::set_scale_rule(OcrScaleRule rule) {
    std::lock_guard lock(mutex_);
    scale_rule_ = rule;
}

void FakeOcrEngine::set_throwing(bool throwing) {
    std::lock_guard lock(mutex_);
    // Makes recognize() throw instead of returning an error, to exercise the caller's handling of
    // exceptions.
    throwing_ = throwing;
}

void FakeOcrEngine::hold() {
    std::lock_guard lock(mutex_);
    // Applies to runs that start later too, until release(). No wake-up is needed, since nothing
    // waits for the hold to begin.
    held_ = true;
}

void FakeOcrEngine::release() {
    std::lock_guard lock(mutex_);
    held_ = false;
    // Wakes every held run; each checks held_ again and goes on to its outcome.
    changed_.notify_all();
}

bool FakeOcrEngine::wait_for_running(std::size_t count, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    // A run without a hold keeps the mutex from counting itself in to counting itself out, so only
    // held runs can be seen here. The limit is real time, unlike the time limit of a run.
    return changed_.wait_for(lock, limit, [&] { return running_ >= count; });
}

std::vector<FakeOcrEngine::Recognition> FakeOcrEngine::recognitions() const {
    std::lock_guard lock(mutex_);
    return recognitions_;
}

std::vector<std::pair<std::uint32_t, std::uint32_t>> FakeOcrEngine::recognised() const {
    std::lock_guard lock(mutex_);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes;
    // Gives the sizes in the order in which the runs were recorded, with repeats kept.
    for (const Recognition& r : recognitions_) sizes.emplace_back(r.width, r.height);
    return sizes;
}

std::size_t FakeOcrEngine::sessions_begun() const {
    std::lock_guard lock(mutex_);
    return sessions_begun_;
}

std::size_t FakeOcrEngine::sessions_open() const {
    std::lock_guard lock(mutex_);
    return sessions_open_;
}

}  // namespace quorvel::platform::fake
