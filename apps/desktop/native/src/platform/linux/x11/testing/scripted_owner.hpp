#pragma once
// Owners of CLIPBOARD that the tests script, as tiny XCB clients on their own threads: one that
// serves its targets properly, and ones that misbehave in the ways real programs do (never
// answering, answering garbage, chunked transfers that never end or stop halfway).
#include <xcb/xcb.h>

#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/linux/x11/xcb_support.hpp"

namespace quorvel::x11::testing {

enum class Misbehaviour {
    none,             // serves its text properly
    silent,           // never answers
    refuses,          // answers "no such target" for what it offers
    other_property,   // puts the data where nobody asked
    unset_property,   // names the property but never sets it
    other_target,     // answers for another target
    sixteen_bit,      // sends text as 16-bit items
    garbage_text,     // sends bytes that are no UTF-8
    huge,             // sends one property over the cap
    incr_huge,        // announces an INCR transfer of 1 GiB
    incr_silent,      // announces INCR and sends nothing
    incr_flood,       // sends INCR chunks without end
    incr_trickle,     // sends one byte per chunk, slowly, without end
    incr_dies,        // quits in the middle of an INCR transfer
    garbage_targets,  // lists atoms that do not exist
};

// Takes CLIPBOARD on construction and offers `target` (UTF8_STRING unless said otherwise), whose
// answer follows `how`, and the further targets given, which it always serves properly. Quits
// when destroyed.
class ScriptedOwner {
  public:
    // `huge_size` is the size of the property that Misbehaviour::huge sends.
    ScriptedOwner(const std::string& display, Misbehaviour how, std::string text = "hostile",
                  std::vector<std::pair<std::string, std::string>> more_targets = {},
                  std::size_t huge_size = 64 * 1024 + 1, const std::string& target = "UTF8_STRING");
    ~ScriptedOwner();
    ScriptedOwner(const ScriptedOwner&) = delete;
    ScriptedOwner& operator=(const ScriptedOwner&) = delete;

    xcb_window_t window() const { return window_; }
    // The targets requestors asked for, in order, TARGETS included.
    std::vector<std::string> requested() const;

  private:
    void run();
    void answer(const xcb_selection_request_event_t& request);
    bool send_chunk();

    Misbehaviour how_;
    std::string text_;
    std::size_t huge_size_;
    XcbConnection connection_;
    xcb_connection_t* c_ = nullptr;
    xcb_window_t window_ = XCB_WINDOW_NONE;
    xcb_atom_t clipboard_, targets_, text_target_, incr_, elsewhere_, string_;
    std::vector<std::pair<xcb_atom_t, std::string>> more_;
    xcb_window_t requestor_ = XCB_WINDOW_NONE;
    xcb_atom_t property_ = XCB_ATOM_NONE;
    int chunks_ = 0;
    int stop_fd_ = -1;
    mutable std::mutex mutex_;
    std::vector<std::string> requested_;
    std::thread thread_;
};

}  // namespace quorvel::x11::testing
