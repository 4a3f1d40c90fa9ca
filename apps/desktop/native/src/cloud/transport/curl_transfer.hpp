#pragma once
// What both clients do with one libcurl easy handle: set it up for a request under the settings,
// collect the reply's head and capped body while it runs, and turn the end into an HttpOutcome.
#include <curl/curl.h>

#include <array>

#include "cloud/transport/http.hpp"

namespace quorvel::desktop::cloud {

// Once per process, before the first handle.
void initialize_curl();

class CurlTransfer {
  public:
    CurlTransfer() = default;
    ~CurlTransfer();
    CurlTransfer(const CurlTransfer&) = delete;
    CurlTransfer& operator=(const CurlTransfer&) = delete;

    // Resets `easy` (keeping its connections) and sets it up; the transfer must outlive the run.
    Status prepare(CURL* easy, HttpRequest request, const HttpClientSettings& settings);
    HttpOutcome finish(CURLcode code);

  private:
    static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self);
    static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self);
    static int on_progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t);

    CURL* easy_ = nullptr;
    HttpRequest request_;
    std::optional<std::string> timed_out_text_;
    curl_slist* headers_ = nullptr;
    std::array<char, CURL_ERROR_SIZE> error_{};
    HttpReply reply_;
    std::vector<std::string> head_cookies_;  // of the reply whose head is being read
    std::optional<std::string> head_content_type_;
    bool head_complete_ = false;
    bool capped_ = false;
    bool stopped_ = false;
};

}  // namespace quorvel::desktop::cloud
