/*
 * Runs one background thread that owns an XCB connection, and turns calls from other threads into
 * jobs for it. A caller's job is queued under a mutex, the thread is woken through an eventfd, and
 * the caller blocks on a future that the job, or a later X event, fulfils. The same loop hands X
 * events to the reader and to the two selection servers, lets them check their deadlines, and
 * keeps the change counter and owner that `state()` returns. Start-up must finish before the
 * thread exists, and shutdown joins it before the window goes away, so most fields need no lock.
 */
#include "platform/linux/x11/clipboard.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

#include "platform/linux/x11/selection_reader.hpp"
#include "platform/linux/x11/selection_server.hpp"
#include "platform/linux/x11/xcb_support.hpp"

namespace quorvel::x11 {
namespace {

// How much longer than its own limits a caller waits for the clipboard thread before giving up
// on it: only a thread that stopped running can take this long.
constexpr std::chrono::seconds kThreadGrace{5};

// Events handled before the deadlines and jobs get their turn again.
constexpr int kEventsPerRound = 256;

// Names of atoms never change on a server, so each is looked up once; a flood of made-up atoms
// from some owner only empties the cache.
constexpr std::size_t kAtomNameCacheLimit = 4096;

// Skips 0 on overflow: 7 becomes 8, while 4294967295 wraps to 0 and is returned as 1.
std::uint32_t next_counter(std::uint32_t counter) {
    ++counter;
    return counter == 0 ? 1 : counter;
}

// Rejects the whole list at the first bad entry, before ownership is touched. Null data is
// refused, but a pointer to an empty buffer passes. The three reserved names are refused because
// the selection protocol itself defines their answers.
X11Status check_targets(const std::vector<TargetData>& targets) {
    // Holds views into `targets`, which outlives the set. A failed insert is how a repeated name
    // shows up.
    std::set<std::string_view> names;
    for (const auto& t : targets) {
        if (t.target.empty() || t.target.size() > 4096 || !t.data || t.target == "TARGETS" ||
            t.target == "TIMESTAMP" || t.target == "MULTIPLE" || !names.insert(t.target).second) {
            return x11_fail(X11ErrorCode::invalid_argument, "bad or repeated target name: " + t.target);
        }
    }
    return {};
}

}  // namespace

// Holds what the public class and the clipboard thread share. Apart from the mutex-guarded fields,
// the members are set up by `start()` before the thread runs and then belong to that thread until
// it is joined.
struct X11Clipboard::Impl {
    // A job runs on the clipboard thread; `alive` is false when the thread is shutting down and
    // the job must only fail its caller.
    using Job = std::function<void(bool alive)>;

    ClipboardOptions options;
    // Declared ahead of the reader and the servers, so it is destroyed after them; they are built
    // on its raw pointer `c`.
    XcbConnection connection;
    xcb_connection_t* c = nullptr;
    xcb_screen_t* screen = nullptr;
    xcb_window_t window = XCB_WINDOW_NONE;
    SelectionAtoms atoms;
    // The server assigns extension event numbers at run time, so the base is stored here and added
    // to the XFixes event code in `dispatch()`.
    std::uint8_t xfixes_event = 0;
    std::unique_ptr<SelectionReader> reader;
    std::unique_ptr<SelectionServer> server;
    // PRIMARY, taken only when asked: its changes are not counted, and losing it is no news.
    std::unique_ptr<SelectionServer> primary_server;
    int wake_fd = -1;

    // Guards `jobs`, `stopping` and `stopped`.
    std::mutex jobs_mutex;
    std::deque<Job> jobs;
    // Set by the destructor to ask the thread to end. `stopped` is set by the thread itself as it
    // ends, which also happens when the connection breaks without anyone asking.
    bool stopping = false;
    bool stopped = false;

    // Guards `state`, so that a reader on another thread gets a counter and an owner that belong
    // together.
    mutable std::mutex state_mutex;
    ClipboardState state;

    std::mutex read_mutex;  // one conversion at a time
    std::thread thread;
    // Written by the new thread before `start()` returns, then read by `call()` without a lock.
    std::thread::id thread_id;

    std::unordered_map<xcb_atom_t, std::string> atom_names;  // clipboard thread only
    std::unordered_map<std::string, xcb_atom_t> name_atoms;  // clipboard thread only

    ~Impl() {
        if (wake_fd >= 0) close(wake_fd);
    }

    // Returns false when the thread is ending or has ended, and the job is then dropped without
    // being run. A job that was accepted is run once, with `alive` true from `run_jobs()` or false
    // from `shut_down()`.
    bool post(Job job) {
        {
            std::lock_guard lock(jobs_mutex);
            if (stopping || stopped) return false;
            jobs.push_back(std::move(job));
        }
        // Done after the lock is released, so the woken thread does not run straight into a mutex
        // still held here.
        wake();
        return true;
    }

    // An eventfd adds up what is written to it, so a wake that comes before `poll()` is not lost,
    // and several wakes before the next read count as one.
    void wake() const {
        const std::uint64_t one = 1;
        [[maybe_unused]] auto written = ::write(wake_fd, &one, sizeof one);
    }

    template <class T>
    using Reply = std::shared_ptr<std::promise<X11Result<T>>>;

    // Runs `work` on the clipboard thread and waits until it has fulfilled the promise, at most
    // `limit` (plus grace). The promise may be fulfilled later, from an event.
    template <class T>
    X11Result<T> call(std::chrono::milliseconds limit, std::function<void(Reply<T>)> work) {
        // Waiting here would block the very thread that has to run the job, so the call is refused
        // at once.
        if (std::this_thread::get_id() == thread_id) {
            return x11_fail(X11ErrorCode::wrong_thread, "called from the clipboard thread");
        }
        // Shared because `std::function` needs a copyable callable, and because the caller may
        // give up first. A promise fulfilled after that still has valid storage, and its value
        // goes unseen.
        auto promise = std::make_shared<std::promise<X11Result<T>>>();
        auto future = promise->get_future();
        bool posted = post([promise, work = std::move(work), this](bool alive) {
            if (!alive) {
                promise->set_value(x11_fail(shutdown_code(), "the clipboard thread ended"));
                return;
            }
            work(promise);
        });
        if (!posted) return x11_fail(shutdown_code(), "the clipboard thread ended");
        // With a limit of 2 s the caller waits up to 7 s. Writes pass a limit of 0 and so wait up
        // to 5 s. Giving up does not withdraw the job, which may still run later.
        if (future.wait_for(limit + kThreadGrace) != std::future_status::ready) {
            return x11_fail(X11ErrorCode::no_answer, "the clipboard thread did not answer");
        }
        return future.get();
    }

    // Tells a broken connection from an orderly stop. It is used both for jobs refused by `post()`
    // and for those failed at shutdown, so callers see the same code either way.
    X11ErrorCode shutdown_code() const {
        return c && xcb_connection_has_error(c) ? X11ErrorCode::connection_lost : X11ErrorCode::shut_down;
    }

    // One round handles events, then deadlines, then jobs, then flushes and sleeps. The flush has
    // to come before the sleep: requests made by this round would otherwise sit in XCB's output
    // buffer while the thread waits for answers to them.
    void run() {
        pthread_setname_np(pthread_self(), "x11-clipboard");
        while (true) {
            // Bounded, so a client flooding us with events cannot hold off the deadlines and jobs.
            for (int handled = 0; handled < kEventsPerRound; ++handled) {
                xcb_generic_event_t* event = xcb_poll_for_event(c);
                if (!event) break;
                dispatch(XcbPtr<xcb_generic_event_t>(event));
            }
            // `xcb_poll_for_event()` also returns null on a broken connection, so an empty queue
            // and a lost server are told apart here.
            if (xcb_connection_has_error(c)) break;
            const auto now = Clock::now();
            reader->handle_time(now);
            server->handle_time(now);
            primary_server->handle_time(now);
            if (!run_jobs()) break;
            xcb_flush(c);
            // Replies waited for above may have pulled events off the socket; poll() would not see them.
            if (XcbPtr<xcb_generic_event_t> queued{xcb_poll_for_queued_event(c)}) {
                dispatch(std::move(queued));
                // Goes round again instead of sleeping, since more events may be queued behind
                // this one.
                continue;
            }
            wait();
        }
        // Reached on a stop request and on a lost connection alike, so callers still waiting are
        // answered in both cases.
        shut_down();
    }

    // Sleeps until the connection or the job queue has something, or the next deadline passes.
    void wait() {
        const auto now = Clock::now();
        // The earliest deadline among the reader and both servers decides how long to sleep; one
        // that has none is passed over.
        std::optional<Clock::time_point> deadline = reader->deadline();
        for (const SelectionServer* s : {server.get(), primary_server.get()}) {
            if (auto d = s->deadline(); d && (!deadline || *d < *deadline)) deadline = d;
        }
        // Without a deadline, -1 lets `poll()` sleep until a descriptor is ready.
        int timeout_ms = -1;
        if (deadline) {
            // Rounded up so the sleep does not end just short of the deadline and spin: 1.2 ms
            // left becomes 2 ms. A deadline already past gives 0, and one more than a minute away
            // is cut to 60000 ms, after which the loop simply computes it again.
            auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - now).count();
            timeout_ms = static_cast<int>(std::clamp<long long>(left, 0, 60'000));
        }
        pollfd fds[2] = {{xcb_get_file_descriptor(c), POLLIN, 0}, {wake_fd, POLLIN, 0}};
        poll(fds, 2, timeout_ms);
        if (fds[1].revents & POLLIN) {
            // Reading resets the eventfd to zero. Left unread, it would make the next `poll()`
            // return immediately.
            std::uint64_t count = 0;
            [[maybe_unused]] auto got = ::read(wake_fd, &count, sizeof count);
        }
    }

    // False once a stop was asked for.
    bool run_jobs() {
        // The queue is swapped out under the lock and run outside it, so callers can post while a
        // job waits for the X server. When a stop was asked for, the jobs stay queued for
        // `shut_down()` to fail.
        std::deque<Job> taken;
        {
            std::lock_guard lock(jobs_mutex);
            if (stopping) return false;
            taken.swap(jobs);
        }
        for (Job& job : taken) job(true);
        return true;
    }

    void shut_down() {
        // No further job can start a conversion once the loop has ended, so this settles the last
        // one that may be in progress.
        reader->cancel(X11Error{shutdown_code(), "the clipboard thread ended"});
        std::deque<Job> left;
        {
            std::lock_guard lock(jobs_mutex);
            // Set under the same lock that empties the queue. A job posted earlier is in `left`
            // and gets failed; one posted later is refused by `post()`. None can slip between and
            // leave its caller waiting for the timeout.
            stopped = true;
            left.swap(jobs);
        }
        for (Job& job : left) job(false);
    }

    // Routes one event to the object that acts on it. It is called from the main loop and also
    // from inside a write job, which drains queued events before it returns.
    void dispatch(XcbPtr<xcb_generic_event_t> event) {
        // The top bit marks events sent by another client through SendEvent, as selection owners
        // do with SelectionNotify. Masking it makes 159 match XCB_SELECTION_NOTIFY, which is 31.
        const std::uint8_t type = event->response_type & 0x7F;
        switch (type) {
            case 0:
                return;  // an error of a request nobody waits for: a requestor's window that went away
            case XCB_SELECTION_NOTIFY:
                return reader->handle_selection_notify(
                    *reinterpret_cast<xcb_selection_notify_event_t*>(event.get()));
            case XCB_SELECTION_REQUEST: {
                const auto& request = *reinterpret_cast<xcb_selection_request_event_t*>(event.get());
                return server_of(request.selection).handle_request(request);
            }
            case XCB_SELECTION_CLEAR: {
                const auto& clear = *reinterpret_cast<xcb_selection_clear_event_t*>(event.get());
                // Losing PRIMARY is passed to its server and goes no further. For CLIPBOARD the
                // callback runs if the server accepts the event as a real loss.
                if (clear.selection == primary_server->selection()) {
                    (void)primary_server->handle_clear(clear);
                } else if (server->handle_clear(clear) && options.on_ownership_lost) {
                    options.on_ownership_lost();
                }
                return;
            }
            case XCB_PROPERTY_NOTIFY: {
                const auto& notify = *reinterpret_cast<xcb_property_notify_event_t*>(event.get());
                // The event names a window and a property, not a selection, so the reader and both
                // servers are all shown it.
                reader->handle_property_notify(notify);
                server->handle_property_notify(notify);
                primary_server->handle_property_notify(notify);
                return;
            }
            case XCB_DESTROY_NOTIFY: {
                const xcb_window_t gone = reinterpret_cast<xcb_destroy_notify_event_t*>(event.get())->window;
                server->handle_destroy(gone);
                primary_server->handle_destroy(gone);
                return;
            }
        }
        // Tested outside the switch because the event number is known at run time, not as a
        // constant.
        if (type == xfixes_event + XCB_XFIXES_SELECTION_NOTIFY) {
            handle_owner_change(*reinterpret_cast<xcb_xfixes_selection_notify_event_t*>(event.get()));
        }
    }

    // A request for a selection we do not serve is refused by the CLIPBOARD server.
    SelectionServer& server_of(xcb_atom_t selection) {
        return selection == primary_server->selection() ? *primary_server : *server;
    }

    void handle_owner_change(const xcb_xfixes_selection_notify_event_t& event) {
        // The other subtypes report that the owner's window was destroyed or its client closed, so
        // they leave the selection without an owner.
        const bool set = event.subtype == XCB_XFIXES_SELECTION_EVENT_SET_SELECTION_OWNER;
        const xcb_window_t owner = set ? event.owner : xcb_window_t{XCB_WINDOW_NONE};
        if (event.selection == primary_server->selection()) {
            // Watched only for the time our ownership began; the clipboard's state is untouched.
            if (owner == window) primary_server->acquired(event.selection_timestamp);
            return;
        }
        if (event.selection != atoms.clipboard) return;
        // The write itself uses XCB_CURRENT_TIME, so this event is where the server object learns
        // when the ownership began.
        if (owner == window) server->acquired(event.selection_timestamp);
        ClipboardState now;
        {
            // The copy is taken under the lock and handed to the callback after it is released, so
            // a slow callback does not hold up `state()`.
            std::lock_guard lock(state_mutex);
            state.counter = next_counter(state.counter);
            state.owner = owner_of(owner);
            now = state;
        }
        reader->handle_owner_change(event.subtype);
        if (options.on_change) options.on_change(now);
    }

    ClipboardOwner owner_of(xcb_window_t owner) const {
        if (owner == XCB_WINDOW_NONE) return {};
        return {owner == window ? ClipboardOwner::Kind::ours : ClipboardOwner::Kind::foreign, owner};
    }

    // Atoms of the names given, from the cache or with one round trip for the unknown ones.
    std::vector<xcb_atom_t> atoms_of(const std::vector<std::string_view>& names) {
        std::vector<std::string_view> unknown;
        for (std::string_view name : names) {
            if (!name_atoms.contains(std::string(name))) unknown.push_back(name);
        }
        auto interned = intern_atoms(c, unknown);
        for (std::size_t i = 0; i < unknown.size(); ++i) remember(interned[i], std::string(unknown[i]));
        std::vector<xcb_atom_t> out;
        for (std::string_view name : names) {
            auto it = name_atoms.find(std::string(name));
            out.push_back(it == name_atoms.end() ? xcb_atom_t{XCB_ATOM_NONE} : it->second);
        }
        return out;
    }

    void remember(xcb_atom_t atom, std::string name) {
        // A failed lookup is not cached, so the name is asked for again next time.
        if (atom == XCB_ATOM_NONE) return;
        if (atom_names.size() >= kAtomNameCacheLimit) {
            // Both maps are emptied together because they are two directions of the same mapping.
            atom_names.clear();
            name_atoms.clear();
        }
        // This copies the name, so it has to come before the next line moves it away.
        name_atoms[name] = atom;
        atom_names[atom] = std::move(name);
    }

    // Names of the atoms an owner offered; atoms that do not exist are dropped.
    std::vector<std::string> names_of(const std::vector<xcb_atom_t>& offered) {
        std::vector<xcb_atom_t> unknown;
        std::vector<xcb_get_atom_name_cookie_t> cookies;
        for (xcb_atom_t atom : offered) {
            if (atom == XCB_ATOM_NONE || atom_names.contains(atom)) continue;
            unknown.push_back(atom);
            cookies.push_back(xcb_get_atom_name(c, atom));
        }
        for (std::size_t i = 0; i < unknown.size(); ++i) {
            XcbPtr<xcb_get_atom_name_reply_t> reply(xcb_get_atom_name_reply(c, cookies[i], nullptr));
            if (!reply) continue;
            remember(unknown[i],
                     std::string(xcb_get_atom_name_name(reply.get()),
                                 static_cast<std::size_t>(xcb_get_atom_name_name_length(reply.get()))));
        }
        std::vector<std::string> names;
        // Seeded with the protocol's own targets, so they are dropped by the same test that drops
        // repeats. An offer of TARGETS, UTF8_STRING, UTF8_STRING, text/html yields "UTF8_STRING"
        // and "text/html", in the owner's order.
        std::set<xcb_atom_t> seen{XCB_ATOM_NONE, atoms.targets, atoms.multiple, atoms.timestamp};
        for (xcb_atom_t atom : offered) {
            auto it = atom_names.find(atom);
            if (it == atom_names.end() || !seen.insert(atom).second) continue;
            names.push_back(it->second);
        }
        return names;
    }

    // The reader's failure as the caller should see it: a refusal with nobody owning the
    // clipboard is the server's own answer for "no owner".
    X11Error reading_error(X11Error error) const {
        if (error.code == X11ErrorCode::refused && state_now().owner.kind == ClipboardOwner::Kind::none) {
            return {X11ErrorCode::no_owner, "nobody owns the clipboard"};
        }
        return error;
    }

    ClipboardState state_now() const {
        std::lock_guard lock(state_mutex);
        return state;
    }

    // Checks the targets, then has `take_selection` offer them on the clipboard thread.
    template <class T>
    X11Result<T> take(std::vector<TargetData> targets,
                      X11Result<T> (Impl::*take_selection)(const std::vector<TargetData>&)) {
        // Checked on the calling thread, so a bad list fails without waiting for the clipboard
        // thread.
        if (auto checked = check_targets(targets); !checked) return std::unexpected(checked.error());
        // The job owns the targets, because the caller may time out and return before it runs.
        return call<T>(std::chrono::milliseconds{0},
                       [this, take_selection, targets = std::move(targets)](Reply<T> p) {
                           p->set_value((this->*take_selection)(targets));
                       });
    }

    // Resolves each target to its atom and shares its buffer without copying the bytes. One
    // unresolved name fails the whole offer, and both callers stop there, before the current offer
    // or owner has changed.
    X11Result<std::shared_ptr<const Offer>> offer_of(const std::vector<TargetData>& targets) {
        std::vector<std::string_view> names;
        for (const auto& t : targets) names.push_back(t.target);
        auto interned = atoms_of(names);
        auto offer = std::make_shared<Offer>();
        for (std::size_t i = 0; i < targets.size(); ++i) {
            if (interned[i] == XCB_ATOM_NONE)
                return x11_fail(X11ErrorCode::invalid_argument, "target name refused");
            offer->targets.emplace_back(interned[i], targets[i].data);
        }
        return offer;
    }

    X11Result<WriteReceipt> take_ownership(const std::vector<TargetData>& targets) {
        auto offer = offer_of(targets);
        if (!offer) return std::unexpected(offer.error());
        // The offer is in place before ownership is requested, since the event loop further down
        // may already dispatch a request for the new data.
        server->set_offer(std::move(*offer));
        xcb_set_selection_owner(c, window, atoms.clipboard, XCB_CURRENT_TIME);
        // SetSelectionOwner has no reply of its own. Asking for the owner sends the buffered
        // request and confirms its effect in one round trip.
        XcbPtr<xcb_get_selection_owner_reply_t> reply(
            xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, atoms.clipboard), nullptr));
        if (!reply) return x11_fail(X11ErrorCode::connection_lost, "selection owner query failed");
        // Every notification of a change made before the reply came ahead of it, ours included, so
        // once they are handled the counter stands right after our write.
        while (xcb_generic_event_t* event = xcb_poll_for_queued_event(c))
            dispatch(XcbPtr<xcb_generic_event_t>(event));
        ClipboardState now = state_now();
        // Both tests are needed: the reply says who owned the selection when the server answered,
        // and the state includes any takeover found among the events just handled.
        return WriteReceipt{now.counter,
                            reply->owner == window && now.owner.kind == ClipboardOwner::Kind::ours};
    }

    // Follows the same steps as `take_ownership()`, but judges the result by the reply alone, as
    // no state is kept for PRIMARY.
    X11Result<bool> take_primary(const std::vector<TargetData>& targets) {
        auto offer = offer_of(targets);
        if (!offer) return std::unexpected(offer.error());
        primary_server->set_offer(std::move(*offer));
        xcb_set_selection_owner(c, window, XCB_ATOM_PRIMARY, XCB_CURRENT_TIME);
        XcbPtr<xcb_get_selection_owner_reply_t> reply(
            xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, XCB_ATOM_PRIMARY), nullptr));
        if (!reply) return x11_fail(X11ErrorCode::connection_lost, "selection owner query failed");
        // As for CLIPBOARD: the notification of our change came ahead of the reply and gives the
        // time from which requests are ours.
        while (xcb_generic_event_t* event = xcb_poll_for_queued_event(c))
            dispatch(XcbPtr<xcb_generic_event_t>(event));
        return reply->owner == window;
    }
};

X11Clipboard::X11Clipboard(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The stop flag is set under the lock and the thread is joined before anything it uses is torn
// down. Destroying the window gives up the selections it owns, and the last flush sends that
// request out of XCB's buffer.
X11Clipboard::~X11Clipboard() {
    {
        std::lock_guard lock(impl_->jobs_mutex);
        impl_->stopping = true;
    }
    impl_->wake();
    if (impl_->thread.joinable()) impl_->thread.join();
    impl_->reader.reset();
    if (impl_->window != XCB_WINDOW_NONE) xcb_destroy_window(impl_->c, impl_->window);
    xcb_flush(impl_->c);
}

// Sets everything up on the calling thread and starts the clipboard thread last. An early return
// before that drops `impl`, which has no thread to join yet.
X11Result<std::unique_ptr<X11Clipboard>> X11Clipboard::start(ClipboardOptions options) {
    if (options.serve_step_timeout <= std::chrono::milliseconds{0}) {
        return x11_fail(X11ErrorCode::invalid_argument, "the serving step timeout must be positive");
    }
    auto impl = std::make_unique<Impl>();
    impl->options = std::move(options);
    auto connection = connect_display(impl->options.display, &impl->screen);
    if (!connection) return std::unexpected(connection.error());
    impl->connection = std::move(*connection);
    xcb_connection_t* c = impl->c = impl->connection.get();

    // The returned data belongs to XCB's extension cache and must not be freed, so it is not
    // wrapped in XcbPtr as the replies are.
    const xcb_query_extension_reply_t* xfixes = xcb_get_extension_data(c, &xcb_xfixes_id);
    if (!xfixes || !xfixes->present)
        return x11_fail(X11ErrorCode::connection_failed, "the server lacks XFixes");
    impl->xfixes_event = xfixes->first_event;
    // XFixes requires a client to negotiate the version before it uses the extension's other
    // requests.
    XcbPtr<xcb_xfixes_query_version_reply_t> version(
        xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 5, 0), nullptr));
    if (!version) return x11_fail(X11ErrorCode::connection_failed, "XFixes version query failed");

    // The order of these names must match the field order of `SelectionAtoms`, which is filled by
    // position below.
    auto atoms = intern_atoms(
        c, {"CLIPBOARD", "TARGETS", "TIMESTAMP", "MULTIPLE", "INCR", "ATOM_PAIR", "QUORVEL_SELECTION"});
    for (xcb_atom_t atom : atoms) {
        if (atom == XCB_ATOM_NONE) return x11_fail(X11ErrorCode::connection_failed, "cannot intern atoms");
    }
    impl->atoms = {atoms[0], atoms[1], atoms[2], atoms[3], atoms[4], atoms[5], atoms[6]};

    // A 1x1 input-only window just off the screen, which serves to own selections and receive
    // events. Override-redirect keeps window managers from handling it.
    impl->window = xcb_generate_id(c);
    const std::uint32_t values[] = {1};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, impl->window, impl->screen->root, -1, -1, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_OVERRIDE_REDIRECT, values);
    // The two extra masks report an owner that disappears without a successor, which the change
    // counter has to count too.
    xcb_xfixes_select_selection_input(c, impl->window, impl->atoms.clipboard,
                                      XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER |
                                          XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY |
                                          XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE);
    xcb_xfixes_select_selection_input(c, impl->window, XCB_ATOM_PRIMARY,
                                      XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER);
    // Asked after the selection input, so no change can fall between this answer and the events.
    XcbPtr<xcb_get_selection_owner_reply_t> owner(
        xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, impl->atoms.clipboard), nullptr));
    if (!owner) return x11_fail(X11ErrorCode::connection_failed, "cannot set up the clipboard window");
    // Needs no lock, as the thread does not exist yet. The counter stays at its initial value: the
    // owner found at start is not a change.
    impl->state.owner = impl->owner_of(owner->owner);

    // Non-blocking, so neither a wake nor the read that clears it can stall a thread.
    impl->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (impl->wake_fd < 0)
        return x11_fail(X11ErrorCode::connection_failed, "cannot create the wake-up descriptor");
    impl->reader = std::make_unique<SelectionReader>(c, impl->screen->root, impl->atoms);
    impl->server = std::make_unique<SelectionServer>(c, impl->window, impl->atoms.clipboard, impl->atoms,
                                                     impl->options.serve_step_timeout);
    impl->primary_server = std::make_unique<SelectionServer>(c, impl->window, XCB_ATOM_PRIMARY, impl->atoms,
                                                             impl->options.serve_step_timeout);

    // Moving the `unique_ptr` at the end leaves the `Impl` at its address, so the thread can keep
    // this pointer.
    Impl* raw = impl.get();
    std::promise<void> started;
    auto started_future = started.get_future();
    raw->thread = std::thread([raw, &started] {
        raw->thread_id = std::this_thread::get_id();
        // `started` lives on the caller's stack and must not be touched after this, because
        // `start()` may return at once.
        started.set_value();
        raw->run();
    });
    started_future.wait();
    return std::unique_ptr<X11Clipboard>(new X11Clipboard(std::move(impl)));
}

ClipboardState X11Clipboard::state() const {
    return impl_->state_now();
}

WindowId X11Clipboard::window() const {
    return impl_->window;
}

X11Result<std::vector<std::string>> X11Clipboard::read_targets(const ReadLimits& limits) {
    // Held until the conversion is finished or given up, so a second reader's own time limit
    // starts once its turn has come.
    std::lock_guard lock(impl_->read_mutex);
    Impl* impl = impl_.get();
    return impl->call<std::vector<std::string>>(
        limits.total_timeout, [impl, limits](Impl::Reply<std::vector<std::string>> promise) {
            // Asks for 32-bit items. The callback runs on the clipboard thread when the conversion
            // ends, which is why the promise is passed along instead of being fulfilled by the job
            // itself.
            impl->reader->start(
                impl->atoms.targets, 32, limits, [impl, promise](X11Result<ConvertedData> data) {
                    if (!data)
                        return promise->set_value(
                            std::unexpected(impl->reading_error(std::move(data.error()))));
                    // Some owners label the list with TARGETS instead of ATOM.
                    if (data->type != XCB_ATOM_ATOM && data->type != impl->atoms.targets) {
                        return promise->set_value(
                            x11_fail(X11ErrorCode::wrong_type, "the target list is not atoms"));
                    }
                    // XCB delivers 32-bit items as four bytes each. A trailing partial item is cut
                    // off: 10 bytes give 2 atoms, and 8 bytes are copied.
                    std::vector<xcb_atom_t> atoms(data->bytes.size() / 4);
                    std::memcpy(atoms.data(), data->bytes.data(), atoms.size() * 4);
                    promise->set_value(impl->names_of(atoms));
                });
        });
}

X11Result<Bytes> X11Clipboard::read_target(std::string_view target, const ReadLimits& limits) {
    if (target.empty() || target.size() > 4096)
        return x11_fail(X11ErrorCode::invalid_argument, "bad target name");
    std::lock_guard lock(impl_->read_mutex);
    Impl* impl = impl_.get();
    // Copied because the job can outlive this call after a timeout, and with it the caller's view.
    std::string name(target);
    return impl->call<Bytes>(limits.total_timeout, [impl, name, limits](Impl::Reply<Bytes> promise) {
        xcb_atom_t atom = impl->atoms_of({name}).front();
        if (atom == XCB_ATOM_NONE)
            return promise->set_value(x11_fail(X11ErrorCode::invalid_argument, "bad target"));
        // Unlike the target list, the data's type is not checked; the bytes are returned as the
        // owner sent them.
        impl->reader->start(atom, 8, limits, [impl, promise](X11Result<ConvertedData> data) {
            if (!data)
                return promise->set_value(std::unexpected(impl->reading_error(std::move(data.error()))));
            promise->set_value(std::move(data->bytes));
        });
    });
}

X11Result<WriteReceipt> X11Clipboard::write(std::vector<TargetData> targets) {
    return impl_->take(std::move(targets), &Impl::take_ownership);
}

X11Result<bool> X11Clipboard::write_primary(std::vector<TargetData> targets) {
    return impl_->take(std::move(targets), &Impl::take_primary);
}

}  // namespace quorvel::x11
