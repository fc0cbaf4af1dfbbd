// libcurl behind api::http::perform. The transfer runs on a private multi
// handle so a stop request can wake the wait at once; the head limit is
// checked between waits.
#include "api/http.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

#include <curl/curl.h>

namespace velk_lib::api::http {

namespace {

// Guards the two overrides below. perform copies them under the lock when it starts, so a change
// affects later transfers and not one already under way.
std::mutex overrides_mutex;
std::optional<std::filesystem::path> test_ca_file;
std::optional<std::chrono::milliseconds> test_limit_cap;

// libcurl's global set-up has to be done before the first handle is made. call_once makes threads
// that arrive together wait until it has finished.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Filled by the two callbacks, which libcurl runs inside curl_multi_perform on the thread of
// perform; that is why it has no lock.
struct Transfer {
  Response response;
  long head_status = 0; // status of the response being received
  bool head_done = false;
  bool body_too_large = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  // Compares with the room left, not with a sum, so nothing can overflow. The stored size never
  // exceeds the limit, so the subtraction cannot wrap: with a limit of 100 and 90 bytes held, 10
  // more are taken and 11 are refused.
  if (n > k_max_body_bytes - t->response.body.size()) {
    t->body_too_large = true;
    return 0; // ends the transfer
  }
  t->response.body.append(data, n);
  return n;
}

// libcurl passes one header line per call, including status lines and the blank line that ends a
// head. The data has no terminating zero, so its length has to be carried along.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // For "HTTP/1.1 200 OK" the space is at index 8 and the three characters from index 9 give
    // 200. They are copied to a string because atol needs a terminating zero.
    auto space = line.find(' ');
    t->head_status =
        space == std::string_view::npos ? 0 : std::atol(std::string(line.substr(space + 1, 3)).c_str());
  } else if (line == "\r\n" || line == "\n") {
    // 1xx interim responses are followed by the real one.
    if (t->head_status >= 200) t->head_done = true;
  }
  // Any other count would make libcurl abort the transfer.
  return size * count;
}

struct EasyFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Wakes a multi handle from another thread while it is alive.
struct Waker {
  // Guards both members. stop() holds it during the wake-up call, so perform cannot clear the
  // pointer and destroy the handle in the middle of that call.
  std::mutex mutex;
  CURLM* multi = nullptr;
  bool stopped = false;
  void stop() {
    std::lock_guard lock(mutex);
    // Set before the wake-up, so the loop in perform finds it true as soon as its wait ends.
    stopped = true;
    if (multi) curl_multi_wakeup(multi);
  }
  bool is_stopped() {
    std::lock_guard lock(mutex);
    return stopped;
  }
};

} // namespace

// Uses fixed phrases and not the server's, since HTTP/2 replies carry none. 404 gives "404 Not
// Found"; a code outside the table, such as 299, gives just "299".
std::string status_text(long status) {
  static constexpr std::pair<long, const char*> phrases[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  for (const auto& [code, phrase] : phrases) {
    if (code == status) return std::to_string(status) + " " + phrase;
  }
  return std::to_string(status);
}

// An empty argument removes that override, so both are replaced on each call.
void set_test_overrides(std::optional<std::filesystem::path> ca_file,
                        std::optional<std::chrono::milliseconds> total_limit_cap) {
  std::lock_guard lock(overrides_mutex);
  test_ca_file = std::move(ca_file);
  test_limit_cap = total_limit_cap;
}

// Blocks until the transfer ends. A failure before the response head is complete returns an error;
// a later one returns a Response with body_error set and the part of the body received so far.
std::expected<Response, std::string> perform(const Request& request, std::stop_token stop) {
  global_init();
  std::optional<std::filesystem::path> ca_file;
  auto total_limit = request.total_limit;
  {
    std::lock_guard lock(overrides_mutex);
    ca_file = test_ca_file;
    // The cap can only shorten the limit: 200 ms against 30 s gives 200 ms, while 60 s leaves 30
    // s.
    if (test_limit_cap) total_limit = std::min(total_limit, *test_limit_cap);
  }

  std::unique_ptr<CURL, EasyFree> easy(curl_easy_init());
  if (!easy) return std::unexpected(std::string("failed to create the HTTP client"));
  Transfer transfer;
  char error_buffer[CURL_ERROR_SIZE] = {};
  std::unique_ptr<curl_slist, ListFree> headers;
  for (const auto& h : request.headers) {
    // On failure the old list is untouched and still owned by `headers`. On success the result is
    // usually the same head pointer, so it has to be released before the reset, which would
    // otherwise free the list it is about to hold.
    curl_slist* next = curl_slist_append(headers.get(), h.c_str());
    if (!next) return std::unexpected(std::string("failed to create the HTTP client"));
    (void)headers.release();
    headers.reset(next);
  }
  if (request.method == "POST") {
    // No "Expect: 100-continue" round trip for larger bodies.
    curl_slist* next = curl_slist_append(headers.get(), "Expect:");
    if (!next) return std::unexpected(std::string("failed to create the HTTP client"));
    (void)headers.release();
    headers.reset(next);
  }

  CURL* c = easy.get();
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps libcurl from using signals for timeouts, which is needed when transfers run on several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // Covers the whole transfer, connecting included. libcurl reads 0 as no limit.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(total_limit.count()));
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  // The value 2 requires the certificate to match the host name. A test CA file changes which
  // roots are accepted but leaves both checks on.
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (ca_file) curl_easy_setopt(c, CURLOPT_CAINFO, ca_file->c_str());
  if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  if (request.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // Has to be set before COPYPOSTFIELDS, which copies that many bytes; without it libcurl would
    // stop at the first zero byte.
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(c, CURLOPT_COPYPOSTFIELDS, request.body.c_str());
  } else {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  }

  // A plain pointer without an owner: the loop below leaves by break and never by return, so that
  // the clean-up after it is reached.
  CURLM* multi = curl_multi_init();
  if (!multi) return std::unexpected(std::string("failed to create the HTTP client"));
  curl_multi_add_handle(multi, c);
  Waker waker;
  waker.multi = multi;

  std::optional<std::string> local_failure;
  CURLcode result = CURLE_OK;
  {
    // If a stop was requested earlier, the callback runs right here. Its destructor waits for a
    // callback running on another thread, so after this block none can still use `waker`.
    std::stop_callback on_stop(stop, [&waker] { waker.stop(); });
    const auto started = std::chrono::steady_clock::now();
    for (;;) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi, &running);
      if (mc != CURLM_OK) {
        local_failure = curl_multi_strerror(mc);
        break;
      }
      // Tested before the stop flag, so a transfer that has just finished is not reported as
      // cancelled.
      if (running == 0) {
        int left = 0;
        result = CURLE_OK;
        while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
          if (msg->msg == CURLMSG_DONE) result = msg->data.result;
        }
        break;
      }
      if (waker.is_stopped()) {
        local_failure = "request cancelled";
        break;
      }
      int wait_ms = 1000;
      if (request.head_limit && !transfer.head_done) {
        auto spent =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
        if (spent >= *request.head_limit) {
          local_failure = "timed out after " + std::to_string(request.head_limit->count()) +
                          " ms waiting for the response head";
          break;
        }
        // Waits no longer than the head limit allows. With a limit of 5000 ms and 4700 spent the
        // wait is 301 ms; the extra one makes up for `spent` being rounded down. Once the head is
        // complete, only the total limit applies.
        wait_ms = static_cast<int>(std::min<long long>(wait_ms, (*request.head_limit - spent).count() + 1));
      }
      // Returns early on socket activity or a wake-up. A wake-up sent just before this call is
      // kept by libcurl and ends the wait at once.
      curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr);
    }
  }
  {
    std::lock_guard lock(waker.mutex);
    waker.multi = nullptr;
  }
  curl_multi_remove_handle(multi, c);
  curl_multi_cleanup(multi);

  std::string description;
  // The order matters: a refused body also makes libcurl report a write error, so the flag is
  // tested before `result` to give the clearer text.
  if (local_failure) {
    description = *local_failure;
  } else if (transfer.body_too_large) {
    description = "reply body larger than 8 MiB";
  } else if (result != CURLE_OK) {
    description = error_buffer[0] ? std::string(error_buffer) : std::string(curl_easy_strerror(result));
  }
  if (!description.empty() && !transfer.head_done) return std::unexpected(description);

  char* final_url = nullptr;
  curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &final_url);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // Falls back to the status read by on_header when libcurl reports none.
  transfer.response.status = status ? status : transfer.head_status;
  // libcurl owns the text behind final_url and frees it with the easy handle, so it is copied
  // here.
  transfer.response.url = final_url ? final_url : request.url;
  if (!description.empty()) transfer.response.body_error = description;
  return std::move(transfer.response);
}

} // namespace velk_lib::api::http
