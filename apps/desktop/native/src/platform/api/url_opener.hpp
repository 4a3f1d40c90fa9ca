#pragma once
// Opening a checked web link in the user's default browser.
//
// What a backend must do: open(url) hands the URL (already parsed, normalised and limited to http
// and https by the core) to the desktop's default handler without waiting for the browser;
// it fails when the desktop refuses it.
#include <string_view>

#include "quorvel/support/error.hpp"

namespace quorvel::platform {

class UrlOpener {
  public:
    virtual ~UrlOpener() = default;
    virtual Status open(std::string_view url) = 0;
};

}  // namespace quorvel::platform
