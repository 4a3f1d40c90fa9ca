/*
 * Plays scripted key sequences through route_key_event against three grabs and checks, step by
 * step, which grab comes back and what is reported. The router's memory is the `down` flag inside
 * the grabs, so the steps of a case build on one another and must run in order, while each case
 * starts from new grabs.
 */
#include "platform/linux/hot_key_events.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace quorvel::linux_desktop {
namespace {

using platform::HotKeyState;

// V is grabbed twice and `other` not at all. 13 holds all the bits of both 5 and 12, so V pressed
// with ctrl_alt_shift shows that a grab needs its exact modifiers and not just a subset.
constexpr unsigned v = 55, space = 65, other = 38;
constexpr unsigned ctrl_shift = 5, ctrl_alt = 12, ctrl_alt_shift = 13;

struct Step {
    bool press;
    unsigned keycode;
    unsigned modifiers;
    int grab;  // index of the grab it belongs to, -1 for none
    // Empty for a dropped repeat as well as for an event of no grab; `grab` tells the two apart.
    std::optional<HotKeyState> report;
};

constexpr auto P = HotKeyState::pressed;
constexpr auto R = HotKeyState::released;
constexpr std::nullopt_t none = std::nullopt;

// Grabs: 0 Ctrl+Shift+V, 1 Ctrl+Alt+V, 2 Ctrl+Alt+Shift+Space.
TEST(HotKeyEvents, EachPressAndReleaseReachesTheGrabOfTheHeldKey) {
    struct Case {
        const char* id;
        std::vector<Step> steps;
    };
    // In two_keys_held_at_once, V goes up with the very modifiers of grab 2, yet the release
    // belongs to grab 1, as a held key is found by keycode alone.
    const std::vector<Case> cases{
        {"second_grab_of_a_key_twice",
         {{true, v, ctrl_alt, 1, P},
          {false, v, ctrl_alt, 1, R},
          {true, v, ctrl_alt, 1, P},
          {false, v, 0, 1, R}}},
        {"both_grabs_of_a_key_in_turn",
         {{true, v, ctrl_shift, 0, P},
          {false, v, ctrl_shift, 0, R},
          {true, v, ctrl_alt, 1, P},
          {false, v, ctrl_alt, 1, R},
          {true, v, ctrl_shift, 0, P},
          {false, v, ctrl_shift, 0, R}}},
        {"held_key_repeats_once_pressed",
         {{true, v, ctrl_shift, 0, P},
          {true, v, ctrl_shift, 0, none},
          {true, v, ctrl_shift, 0, none},
          {false, v, ctrl_shift, 0, R}}},
        // The modifiers change while V is held: still the first grab's repeat, and its release.
        {"modifiers_changed_while_held",
         {{true, v, ctrl_shift, 0, P},
          {true, v, ctrl_alt, 0, none},
          {false, v, ctrl_alt, 0, R},
          {true, v, ctrl_alt, 1, P},
          {false, v, 0, 1, R}}},
        {"release_after_the_modifiers_went_up", {{true, v, ctrl_shift, 0, P}, {false, v, 0, 0, R}}},
        {"two_keys_held_at_once",
         {{true, v, ctrl_alt, 1, P},
          {true, space, ctrl_alt_shift, 2, P},
          {false, v, ctrl_alt_shift, 1, R},
          {false, space, 0, 2, R}}},
        {"not_ours",
         {{true, v, 0, -1, none},
          {false, v, 0, -1, none},
          {true, v, ctrl_alt_shift, -1, none},
          {true, other, ctrl_shift, -1, none},
          {false, other, ctrl_shift, -1, none},
          {true, v, ctrl_shift, 0, P},
          {false, v, ctrl_shift, 0, R},
          {false, v, ctrl_shift, -1, none}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        // `down` is left at false here, so no key held in one case leaks into the next.
        std::vector<KeyGrab> grabs{{v, ctrl_shift}, {v, ctrl_alt}, {space, ctrl_alt_shift}};
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE("step " + std::to_string(i));
            const Step& step = c.steps[i];
            // The span refers to the vector itself, so the flag set by this step is what the next
            // step finds.
            auto route = route_key_event(std::span(grabs), {step.press, step.keycode, step.modifiers});
            // The router returns a pointer into the vector, so subtracting its start gives the
            // index: the third grab yields 2.
            EXPECT_EQ(route.grab ? route.grab - grabs.data() : -1, step.grab);
            EXPECT_EQ(route.report, step.report);
        }
    }
}

}  // namespace
}  // namespace quorvel::linux_desktop
