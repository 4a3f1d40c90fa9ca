#pragma once
// What this process sets in its environment for its own web engine alone, which the programs it
// starts must not inherit. Apart from engine_settings.hpp so that the code starting programs does
// not take in the engine's headers.

namespace quorvel::linux_desktop {

inline constexpr const char* script_compiler_variable = "JSC_useJIT";

// Whether set_up_process_for_the_panel turned the script engine's compilers off (the user had not
// chosen): a link's browser, say, is started without it.
inline bool& script_compiler_off_here() {
    static bool off = false;
    return off;
}

}  // namespace quorvel::linux_desktop
