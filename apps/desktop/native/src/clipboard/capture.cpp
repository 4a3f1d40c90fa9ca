#include "clipboard/capture.hpp"

namespace quorvel::desktop::clipboard {

Status start_capture_thread(App&, const AppState&) {
    return fail("clipboard capture is not part of this build");
}

}  // namespace quorvel::desktop::clipboard
