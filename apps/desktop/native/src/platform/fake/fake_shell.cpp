/*
 * Simulates a desktop shell in memory, so that the program's handlers can run without real
 * windows, a web page or an event loop of the system. Work for the main thread goes into one
 * queue, which either the blocking loop or the pump functions drain on whichever thread was last
 * marked as main. A command called from the page side gets a shared answer slot, and its reply
 * object fills that slot, possibly from a later job. Windows keep plain state and pass each
 * checked call through the shell's thread rule and scripted failures. One mutex guards the queue,
 * answers, events and faults, and jobs and callbacks run outside it.
 */
#include "platform/fake/fake_shell.hpp"

#include <cmath>
#include <utility>

namespace quorvel::platform::fake {

namespace {

// The left and top edges belong to the monitor, the right and bottom edges do not, so a point on a
// shared border matches one monitor. With a monitor at 0 that is 1920 wide, x = 1919.5 is inside
// and x = 1920 belongs to the neighbour on the right.
bool contains(const Monitor& m, double x, double y) {
    return x >= m.position.x && y >= m.position.y && x < m.position.x + double(m.size.width) &&
           y < m.position.y + double(m.size.height);
}

}  // namespace

// ---- FakeWindow ----

Status FakeWindow::check(std::string_view op) {
    // The order decides which error is seen: a call off the main thread fails first and is
    // recorded as a fault, then come failures scripted on the shell as "window.show", then those
    // scripted on this window as "show". Callers change state after this succeeds, so a failed
    // call leaves the window and its change list as they were.
    if (auto st = shell_.main_thread_only("window." + std::string(op)); !st) return st;
    if (auto st = shell_.failures_.check("window." + std::string(op)); !st) return st;
    return failures_.check(op);
}

FakeWindow::FakeWindow(FakeShell& shell, WindowSpec spec) : shell_(shell), spec_(std::move(spec)) {
    // The spec's size is scaled by the primary monitor once, here; replacing the monitors later
    // does not resize the window. At scale 1.5 a width of 333 gives 499.5, which is stored as 500.
    double scale = shell_.monitors_.empty() ? 1.0 : shell_.monitors_[shell_.primary_].scale;
    size_ = {std::uint32_t(std::lround(spec_.width * scale)),
             std::uint32_t(std::lround(spec_.height * scale))};
    visible_ = spec_.visible;
}

Status FakeWindow::unminimize() {
    if (auto st = check("unminimize"); !st) return st;
    minimized_ = false;
    changes_.push_back("unminimize");
    return {};
}

Status FakeWindow::show() {
    if (auto st = check("show"); !st) return st;
    visible_ = true;
    changes_.push_back("show");
    return {};
}

Status FakeWindow::hide() {
    if (auto st = check("hide"); !st) return st;
    visible_ = false;
    // A hidden window loses focus, and show() does not give it back; that takes a separate
    // set_focus().
    focused_ = false;
    changes_.push_back("hide");
    return {};
}

Status FakeWindow::set_focus() {
    if (auto st = check("set_focus"); !st) return st;
    focused_ = true;
    changes_.push_back("set_focus");
    return {};
}

Result<bool> FakeWindow::is_visible() {
    if (auto st = check("is_visible"); !st) return std::unexpected(st.error());
    return visible_;
}

Result<bool> FakeWindow::is_focused() {
    if (auto st = check("is_focused"); !st) return std::unexpected(st.error());
    return focused_;
}

Result<bool> FakeWindow::is_minimized() {
    if (auto st = check("is_minimized"); !st) return std::unexpected(st.error());
    return minimized_;
}

Result<Position> FakeWindow::outer_position() {
    if (auto st = check("outer_position"); !st) return std::unexpected(st.error());
    return position_;
}

Status FakeWindow::set_outer_position(Position position) {
    if (auto st = check("set_outer_position"); !st) return st;
    position_ = position;
    changes_.push_back("set_outer_position");
    return {};
}

Result<Size> FakeWindow::outer_size() {
    if (auto st = check("outer_size"); !st) return std::unexpected(st.error());
    return size_;
}

Result<Size> FakeWindow::inner_size() {
    if (auto st = check("inner_size"); !st) return std::unexpected(st.error());
    // The same value as outer_size(): the fake window has no frame, so set_inner_size() changes
    // both.
    return size_;
}

Status FakeWindow::set_inner_size(Size size) {
    if (auto st = check("set_inner_size"); !st) return st;
    size_ = size;
    changes_.push_back("set_inner_size");
    return {};
}

Result<std::optional<Monitor>> FakeWindow::current_monitor() {
    if (auto st = check("current_monitor"); !st) return std::unexpected(st.error());
    // The window's top left corner alone decides the monitor. With a single monitor at (0, 0), a
    // window at (-10, 5) lies on none and gets the primary one below, whereas monitor_from_point()
    // gives an empty result for such a point.
    for (const Monitor& m : shell_.monitors_) {
        if (contains(m, position_.x, position_.y)) return m;
    }
    if (shell_.monitors_.empty()) return std::optional<Monitor>();
    return shell_.monitors_[shell_.primary_];
}

// Sets the state as if the user had done it: no thread check, no scripted failure and no entry in
// the change list.
void FakeWindow::set_state(bool visible, bool focused, bool minimized) {
    visible_ = visible;
    focused_ = focused;
    minimized_ = minimized;
}

// ---- FakeShell ----

class FakeShell::Reply final : public CommandReply {
  public:
    Reply(FakeShell& shell, std::string command, std::shared_ptr<Answer> answer)
        : shell_(shell), command_(std::move(command)), answer_(std::move(answer)) {}
    // A reply dropped without an answer leaves a fault for take_faults(), so a forgotten command
    // is noticed even when nobody waits for it. The lock is released first because fault() takes
    // the same mutex.
    ~Reply() override {
        bool answered = false;
        {
            std::lock_guard lock(shell_.mutex_);
            answered = answer_->kind != Answer::Kind::none;
        }
        if (!answered) shell_.fault("command " + command_ + " was never answered");
    }
    void resolve_json(std::string json) override { settle(Answer::Kind::json, std::move(json), {}); }
    void resolve_bytes(Bytes bytes) override { settle(Answer::Kind::bytes, {}, std::move(bytes)); }
    void reject(std::string text) override { settle(Answer::Kind::error, std::move(text), {}); }

  private:
    void settle(Answer::Kind kind, std::string text, Bytes bytes) {
        {
            // The check and the write share one lock, so of two threads answering at once exactly
            // one wins. The text is moved only in the branch that returns, which leaves it intact
            // for the fault message below.
            std::lock_guard lock(shell_.mutex_);
            if (answer_->kind == Answer::Kind::none) {
                answer_->kind = kind;
                answer_->text = std::move(text);
                answer_->bytes = std::move(bytes);
                // Wakes a pump_until() that is waiting for this answer, since an answer given on
                // another thread adds no job to the queue.
                shell_.queued_.notify_all();
                return;
            }
        }
        // The page takes only the first answer; a second one is the program's fault.
        shell_.fault("command " + command_ + " was answered twice (again with: " + text + ")");
    }
    FakeShell& shell_;
    std::string command_;
    std::shared_ptr<Answer> answer_;
};

FakeShell::FakeShell() {
    monitors_.push_back(Monitor{{0, 0}, {1920, 1040}, 1.0});
    main_thread_ = std::this_thread::get_id();
}

FakeShell::~FakeShell() = default;

// The role moves with the caller: the event loop, pump(), call_async() and fire() all claim it for
// their thread. After that, window calls from the previous main thread are faults.
void FakeShell::mark_main_thread() {
    std::lock_guard lock(mutex_);
    main_thread_ = std::this_thread::get_id();
}

// Records a fault besides returning the error, so a caller that ignores the status is still found
// out.
Status FakeShell::main_thread_only(std::string_view call) {
    if (on_main_thread()) return {};
    fault(std::string(call) + " was called off the main thread");
    return fail(std::string(call) + " is only allowed on the main thread");
}

void FakeShell::fault(std::string what) {
    std::lock_guard lock(mutex_);
    faults_.push_back(std::move(what));
}

std::vector<std::string> FakeShell::take_faults() {
    std::lock_guard lock(mutex_);
    return std::exchange(faults_, {});
}

Status FakeShell::start(const ShellSpec& spec, ShellHandlers handlers) {
    if (auto st = failures_.check("start"); !st) return st;
    mark_main_thread();
    spec_ = spec;
    handlers_ = std::move(handlers);
    // The windows exist before setup runs, so setup can already look them up and move them. If two
    // specs share a label, the later one replaces the earlier.
    for (const WindowSpec& w : spec_.windows) windows_[w.label] = std::make_unique<FakeWindow>(*this, w);
    started_ = true;
    return handlers_.setup ? handlers_.setup() : Status{};
}

int FakeShell::run_event_loop() {
    mark_main_thread();
    std::unique_lock lock(mutex_);
    // The exit code is looked at before each job, so after exit() the current job finishes and the
    // jobs behind it stay in the queue.
    while (!exit_code_) {
        if (jobs_.empty()) {
            queued_.wait(lock);
            continue;
        }
        auto job = std::move(jobs_.front());
        jobs_.pop_front();
        // The job runs unlocked because it may itself post, emit or exit, and each of those takes
        // the mutex.
        lock.unlock();
        job();
        job = nullptr;  // what it held goes away outside the lock
        lock.lock();
    }
    return *exit_code_;
}

Status FakeShell::post_to_main(std::function<void()> job) {
    if (auto st = failures_.check("post_to_main"); !st) return st;
    std::lock_guard lock(mutex_);
    // A refused job is destroyed after this returns, outside the lock.
    if (queue_closed_) return fail("the main thread runs no more jobs");
    jobs_.push_back(std::move(job));
    queued_.notify_all();
    return {};
}

bool FakeShell::on_main_thread() {
    std::lock_guard lock(mutex_);
    return std::this_thread::get_id() == main_thread_;
}

Status FakeShell::emit(std::string_view event, std::string payload_json) {
    if (auto st = failures_.check("emit"); !st) return st;
    EmittedEvent emitted{std::string(event), std::move(payload_json)};
    std::function<void(const EmittedEvent&)> observer;
    {
        std::lock_guard lock(mutex_);
        events_.push_back(emitted);
        // The observer is copied and called after the lock is gone, so it can call events() or
        // count(), which already include this event. It runs on the emitting thread, and an
        // observer replaced meanwhile may still get this one call.
        observer = emit_observer_;
    }
    if (observer) observer(emitted);
    return {};
}

void FakeShell::set_emit_observer(std::function<void(const EmittedEvent&)> observer) {
    std::lock_guard lock(mutex_);
    emit_observer_ = std::move(observer);
}

Window* FakeShell::window(std::string_view label) {
    // A null result therefore has two meanings: an unknown label, or a call off the main thread,
    // which also leaves a fault.
    if (!main_thread_only("window")) return nullptr;
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second.get();
}

FakeWindow* FakeShell::main_window() {
    auto it = windows_.find(std::string_view("main"));
    return it == windows_.end() ? nullptr : it->second.get();
}

Result<std::optional<Monitor>> FakeShell::primary_monitor() {
    if (auto st = main_thread_only("primary_monitor"); !st) return std::unexpected(st.error());
    if (auto st = failures_.check("primary_monitor"); !st) return std::unexpected(st.error());
    if (monitors_.empty()) return std::optional<Monitor>();
    return monitors_[primary_];
}

Result<std::optional<Monitor>> FakeShell::monitor_from_point(double x, double y) {
    if (auto st = main_thread_only("monitor_from_point"); !st) return std::unexpected(st.error());
    if (auto st = failures_.check("monitor_from_point"); !st) return std::unexpected(st.error());
    for (const Monitor& m : monitors_) {
        if (contains(m, x, y)) return m;
    }
    return std::optional<Monitor>();
}

Result<PointerPosition> FakeShell::pointer_position() {
    if (auto st = main_thread_only("pointer_position"); !st) return std::unexpected(st.error());
    if (auto st = failures_.check("pointer_position"); !st) return std::unexpected(st.error());
    // A missing pointer is an error here, unlike a missing monitor, which is a successful but
    // empty result.
    if (!pointer_) return fail("no pointer");
    return *pointer_;
}

void FakeShell::exit(int code) {
    std::lock_guard lock(mutex_);
    // Allowed from any thread. If it is called again before the loop sees the code, the later code
    // wins.
    exit_code_ = code;
    queued_.notify_all();
}

void FakeShell::show_start_failure(std::string_view text) {
    if (!on_main_thread()) fault("show_start_failure off the main thread");
    // Must come before the lock below, as it locks the mutex itself. From here on posted jobs are
    // refused until open_main_queue().
    close_main_queue();
    std::lock_guard lock(mutex_);
    start_failures_.emplace_back(text);
}

std::vector<std::string> FakeShell::start_failures() const {
    std::lock_guard lock(mutex_);
    return start_failures_;
}

// Also runs jobs that are posted while it works, and counts them; a job that keeps posting itself
// would keep it from returning. It ignores the exit code, so jobs left after exit() still run
// here.
std::size_t FakeShell::pump() {
    mark_main_thread();
    std::size_t ran = 0;
    for (;;) {
        std::function<void()> job;
        {
            std::lock_guard lock(mutex_);
            if (jobs_.empty()) return ran;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        job();
        ++ran;
    }
}

std::size_t FakeShell::queued() const {
    std::lock_guard lock(mutex_);
    return jobs_.size();
}

// Only waits and runs nothing: the jobs are still queued when it returns true.
bool FakeShell::wait_for_queued(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return queued_.wait_for(lock, timeout, [&] { return jobs_.size() >= count; });
}

void FakeShell::discard_jobs() {
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(mutex_);
        dropped.swap(jobs_);
    }
    // Destroyed outside the lock: a dropped job may settle what waits for it.
}

void FakeShell::close_main_queue() {
    {
        std::lock_guard lock(mutex_);
        // Closed before the discarding, so that a job posted in between, or by the destructor of a
        // dropped job, is refused instead of staying in the queue.
        queue_closed_ = true;
    }
    discard_jobs();
}

void FakeShell::open_main_queue() {
    std::lock_guard lock(mutex_);
    queue_closed_ = false;
}

bool FakeShell::pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Pumping comes before the first test, so even a zero timeout runs what is queued and
        // tests the condition once. The condition is called without the lock, which answered()
        // needs to take.
        pump();
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        // A short slice: the condition may turn true between the check and the wait.
        std::unique_lock lock(mutex_);
        if (jobs_.empty()) queued_.wait_for(lock, std::chrono::milliseconds(2));
    }
}

std::shared_ptr<Answer> FakeShell::call_async(std::string_view command, std::string_view arguments) {
    mark_main_thread();
    auto answer = std::make_shared<Answer>();
    Invocation invocation{std::string(command), std::string(arguments),
                          std::make_shared<Reply>(*this, std::string(command), answer)};
    // Without a handler the invocation dies at the end of this function, and its reply records the
    // command as never answered.
    if (handlers_.invoke) handlers_.invoke(std::move(invocation));
    return answer;
}

bool FakeShell::answered(const std::shared_ptr<Answer>& answer) const {
    std::lock_guard lock(mutex_);
    return answer->kind != Answer::Kind::none;
}

Answer FakeShell::call(std::string_view command, std::string_view arguments) {
    auto answer = call_async(command, arguments);
    // The result is not looked at: after a timeout the copy returned below still has the kind
    // none.
    pump_until([&] { return answered(answer); });
    std::lock_guard lock(mutex_);
    return *answer;
}

bool FakeShell::fire(std::string_view label, WindowEvent event) {
    mark_main_thread();
    auto it = windows_.find(label);
    // False can also mean that no handler was called, because the label is unknown or none is set.
    if (it == windows_.end() || !handlers_.window_event) return false;
    return handlers_.window_event(*it->second, event);
}

void FakeShell::reload_page() {
    page_gone();
}

void FakeShell::end_web_process() {
    page_gone();
}

void FakeShell::page_gone() {
    mark_main_thread();
    if (handlers_.page_ended) handlers_.page_ended();
}

std::vector<EmittedEvent> FakeShell::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

std::size_t FakeShell::count(std::string_view event) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& e : events_) n += e.name == event ? 1 : 0;
    return n;
}

void FakeShell::clear_events() {
    std::lock_guard lock(mutex_);
    events_.clear();
}

// The primary is an index into the list and is not checked here; it must be below the list's size
// unless the list is empty.
void FakeShell::set_monitors(std::vector<Monitor> monitors, std::size_t primary) {
    monitors_ = std::move(monitors);
    primary_ = primary;
}

void FakeShell::set_pointer(std::optional<PointerPosition> pointer) {
    pointer_ = pointer;
}

std::optional<int> FakeShell::exit_code() const {
    std::lock_guard lock(mutex_);
    return exit_code_;
}

}  // namespace quorvel::platform::fake
