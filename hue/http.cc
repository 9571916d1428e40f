/*
 * Runs blocking HTTP requests on libcurl easy handles that are borrowed from a small pool. Perform
 * takes a handle, sets every option anew and lets curl call appendBody and keepHeader, which fill
 * the response while the transfer runs on the calling thread. A handle goes back to the pool only
 * after a successful transfer; on every other path its owner destroys it. The mutex guards just
 * the taking and giving back, so transfers of several threads run side by side.
 */
#include "hue/http.h"

#include <cctype>
#include <new>

#include <curl/curl.h>

namespace hue {
namespace {

// Idle handles kept for reuse; more threads at once just open more connections.
constexpr size_t kMaxIdleHandles = 4;

// Clients may be constructed on several threads at once, hence the once_flag: one call initialises
// curl, and the others wait until it is done.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// curl calls this for each piece of the body. An exception must not unwind through curl's C
// frames, so running out of memory is reported by the return value: any count other than the one
// passed in aborts the transfer.
size_t appendBody(char* data, size_t size, size_t count, void* user) {
  try {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
  } catch (const std::bad_alloc&) {
    return 0;  // makes curl fail the transfer with a write error
  }
}

// Keeps the headers of the final response: a status line starts a new set.
size_t keepHeader(char* data, size_t size, size_t count, void* user) {
  auto& headers = *static_cast<std::map<std::string, std::string>*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) headers.clear();
  const size_t colon = line.find(':');
  // The status line and the blank line that ends the headers normally have no colon; they count as
  // consumed, since a smaller return would abort the transfer.
  if (colon == std::string_view::npos) return size * count;
  std::string name(line.substr(0, colon));
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  // The line still carries its CR LF here: "Retry-After: 5\r\n" is stored as "retry-after" with
  // the value "5".
  while (!value.empty() && std::isspace(static_cast<unsigned char>(value.back()))) {
    value.remove_suffix(1);
  }
  try {
    headers[std::move(name)] = std::string(value);
  } catch (const std::bad_alloc&) {
    return 0;
  }
  return size * count;
}

class HeaderList {
 public:
  HeaderList() = default;
  ~HeaderList() { curl_slist_free_all(list_); }
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;
  void Add(const char* header) {
    // A failed append returns null and leaves the old list as it was, so list_ keeps owning it.
    if (curl_slist* next = curl_slist_append(list_, header)) list_ = next;
  }
  curl_slist* get() const { return list_; }

 private:
  curl_slist* list_ = nullptr;
};

}  // namespace

// Sole owner of one easy handle and the connections cached in it. The pointer is null when curl
// could not create one, which Perform checks before use.
class HttpClient::Handle {
 public:
  Handle() : curl_(curl_easy_init()) {}
  ~Handle() {
    if (curl_) curl_easy_cleanup(curl_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  CURL* get() const { return curl_; }

 private:
  CURL* curl_;
};

HttpClient::HttpClient(HttpTimeouts timeouts) : timeouts_(timeouts) { globalInit(); }

// Defaulted here and not in the header, because destroying idle_ needs the complete Handle type.
HttpClient::~HttpClient() = default;

// Takes the handle released last, whose connection has idled the shortest. A new one is made after
// the lock is gone, so other threads need not wait for it.
std::unique_ptr<HttpClient::Handle> HttpClient::acquire() {
  {
    std::scoped_lock lock(mu_);
    if (!idle_.empty()) {
      auto handle = std::move(idle_.back());
      idle_.pop_back();
      return handle;
    }
  }
  return std::make_unique<Handle>();
}

// With four handles idle already, this one is destroyed on return, and its connections close with
// it.
void HttpClient::release(std::unique_ptr<Handle> handle) {
  std::scoped_lock lock(mu_);
  if (idle_.size() < kMaxIdleHandles) idle_.push_back(std::move(handle));
}

Status HttpClient::Stream(const HttpRequest&, std::stop_token,
                          const std::function<bool(std::string_view)>&, StreamOptions) {
  return Fail("this HTTP client cannot keep a stream open");
}

Result<HttpResponse> HttpClient::Perform(const HttpRequest& request) {
  if (request.tlsPeer) {
    return Fail(std::string(kPeerRefused) + "this HTTP client cannot check a bridge certificate");
  }
  auto handle = acquire();
  CURL* curl = handle->get();
  if (curl == nullptr) return Fail("cannot create an HTTP handle");
  // Reset drops the previous request's options but keeps the open connections.
  curl_easy_reset(curl);

  char errorText[CURL_ERROR_SIZE] = {0};
  HttpResponse response;
  HeaderList headers;
  headers.Add("Expect:");
  if (request.method != "GET") headers.Add("Content-Type: application/json");
  for (const auto& [name, value] : request.headers) headers.Add((name + ": " + value).c_str());

  // Keeps curl from using signals for its time-outs, which would not be safe with several threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  // The host comes from outside (discovery, configuration): it may only ever mean HTTP(S).
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeouts_.connect.count()));
  // The total includes connecting: with the defaults, a connection that took 2 s leaves 8 s for
  // the rest.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeouts_.total.count()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, appendBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, keepHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &response.headers);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
  if (request.direct) curl_easy_setopt(curl, CURLOPT_PROXY, "");

  const std::string method(request.method);
  if (method == "GET") {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else if (method == "POST") {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
  } else {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  if (request.body) {
    // The explicit size lets a body contain NUL bytes. curl does not copy the body, so the request
    // must stay unchanged until the transfer ends.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(request.body->size()));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body->c_str());
  } else if (method == "POST") {
    // Without these two a POST would take its body from curl's read callback, which reads stdin by
    // default.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, 0L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "");
  }

  const CURLcode code = curl_easy_perform(curl);
  if (code != CURLE_OK) {
    // The buffer holds the more specific message but may stay empty; then the code's general text
    // serves.
    std::string text = errorText[0] != '\0' ? errorText : curl_easy_strerror(code);
    // A failed handle may hold a broken connection; a fresh one is cheap.
    return Fail(std::move(text));
  }
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
  // Forget the pointers into this call's locals before the handle goes back to the pool.
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  release(std::move(handle));
  return response;
}

}  // namespace hue
