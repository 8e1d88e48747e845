#include "cloud/cloud_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <new>
#include <stdexcept>
#include <utility>
#include <vector>

namespace kivo::cloud {
namespace {

// Idle handles kept for reuse; each keeps its own open connections. More may exist while many requests
// run at once; the surplus is closed when they finish.
constexpr std::size_t kMaxIdleHandles = 8;

// An answer of the cloud service is a token check's status, parsed query criteria or a SOAP note: a few
// kilobytes. One beyond this is a fault of the service and must not cost the server its memory.
constexpr std::size_t kMaxAnswerBytes = 32 * 1024 * 1024;

struct Body {
  std::string bytes;
  bool too_large = false;
};

std::size_t append_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* body = static_cast<Body*>(user);
  const std::size_t n = size * count;
  if (n > kMaxAnswerBytes - body->bytes.size()) {
    body->too_large = true;
    return 0;  // makes curl fail the transfer
  }
  try {
    body->bytes.append(data, n);
  } catch (const std::bad_alloc&) {
    return 0;
  }
  return n;
}

// curl silently sends a request again when a reused connection closes before any answer arrived. The
// cloud service must see each request at most once (a SOAP request costs it a model run), so the second
// send of one transfer is stopped here and the transfer fails instead.
int send_once(void* attempts, char*, char*, int, int) {
  return ++*static_cast<int*>(attempts) > 1 ? CURL_PREREQFUNC_ABORT : CURL_PREREQFUNC_OK;
}

// curl owns a header list only through this guard, so every path frees it.
struct HeaderList {
  curl_slist* head = nullptr;
  ~HeaderList() { curl_slist_free_all(head); }
  bool add(const std::string& line) {
    curl_slist* next = curl_slist_append(head, line.c_str());
    if (!next) return false;
    head = next;
    return true;
  }
};

// The Authorization line as curl must be told it. curl drops a header whose value is blank, so a blank
// value goes out in curl's form for an empty header. A value that could end the header line early is
// never sent: it would let the caller write headers of their own into our request.
std::optional<std::string> authorization_line(const std::string& value) {
  if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) return std::nullopt;
  if (value.find_first_not_of(" \t") == std::string::npos) return std::string("Authorization;");
  return "Authorization: " + value;
}

long timeout_ms(std::chrono::milliseconds limit, std::chrono::milliseconds fallback) {
  return static_cast<long>((limit.count() > 0 ? limit : fallback).count());
}

// A request body written as curl sends it, never held whole (see PythonJsonStream).
struct StreamedBody {
  PythonJsonStream stream;
  std::uint64_t size;
};

std::size_t read_body(char* out, std::size_t size, std::size_t count, void* user) {
  try {
    return static_cast<StreamedBody*>(user)->stream.read(out, size * count);
  } catch (...) {
    return CURL_READFUNC_ABORT;  // out of memory: the transfer fails
  }
}

struct Exchange {
  const std::string& url;
  const std::string* post_body;  // nullptr for GET, or when streamed
  std::vector<std::string> headers;
  long timeout_ms;
  StreamedBody* streamed_body = nullptr;  // a POST body made as it is sent
};

Result perform(CURL* handle, const Exchange& exchange) {
  HeaderList headers;
  for (const auto& line : exchange.headers) {
    if (!headers.add(line)) return Result::failure("out of memory");
  }
  Body body;
  char error_text[CURL_ERROR_SIZE] = {};
  int attempts = 0;

  curl_easy_setopt(handle, CURLOPT_URL, exchange.url.c_str());
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);  // signals would reach arbitrary threads
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, exchange.timeout_ms);
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, append_body);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &body);
  // An announced length over the bound fails before any of the body is read.
  curl_easy_setopt(handle, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxAnswerBytes));
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.head);
  curl_easy_setopt(handle, CURLOPT_PREREQFUNCTION, send_once);
  curl_easy_setopt(handle, CURLOPT_PREREQDATA, &attempts);
  if (exchange.streamed_body) {
    curl_easy_setopt(handle, CURLOPT_POST, 1L);
    curl_easy_setopt(handle, CURLOPT_READFUNCTION, read_body);
    curl_easy_setopt(handle, CURLOPT_READDATA, exchange.streamed_body);
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(exchange.streamed_body->size));
  } else if (exchange.post_body) {
    curl_easy_setopt(handle, CURLOPT_POST, 1L);
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, exchange.post_body->data());
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(exchange.post_body->size()));
  } else {
    curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
  }

  CURLcode code = curl_easy_perform(handle);
  // The handle goes back to the pool and must not point at this frame's buffers.
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(handle, CURLOPT_PREREQDATA, nullptr);
  curl_easy_setopt(handle, CURLOPT_READDATA, nullptr);
  if (code != CURLE_OK) {
    if (attempts > 1) return Result::failure("the connection closed before the cloud service answered");
    if (body.too_large || code == CURLE_FILESIZE_EXCEEDED)
      return Result::failure("the cloud service's answer is larger than " + std::to_string(kMaxAnswerBytes) +
                             " bytes");
    std::string text = error_text[0] ? error_text : curl_easy_strerror(code);
    return Result::failure(std::move(text));
  }
  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  return Result::answer(static_cast<int>(status), std::move(body.bytes));
}

}  // namespace

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
      throw std::runtime_error("libcurl could not start");
  });
}

class CloudClient::HandlePool {
 public:
  ~HandlePool() {
    for (CURL* handle : idle_) curl_easy_cleanup(handle);
  }

  // A handle with every option reset and its connections kept; nullptr when curl cannot make one.
  CURL* acquire() {
    CURL* handle = nullptr;
    {
      std::lock_guard lock(mutex_);
      if (!idle_.empty()) {
        handle = idle_.back();
        idle_.pop_back();
      }
    }
    if (handle) {
      curl_easy_reset(handle);
      return handle;
    }
    return curl_easy_init();
  }

  void release(CURL* handle) {
    {
      std::lock_guard lock(mutex_);
      if (idle_.size() < kMaxIdleHandles) {
        idle_.push_back(handle);
        return;
      }
    }
    curl_easy_cleanup(handle);
  }

 private:
  std::mutex mutex_;
  std::vector<CURL*> idle_;
};

// How many transfers run and wait; see the header.
class CloudClient::Admission {
 public:
  Admission(std::size_t max_calls, std::size_t max_waiting)
      : max_calls_(std::max<std::size_t>(max_calls, 1)), max_waiting_(max_waiting) {}

  // True once a transfer may start (then `leave` must follow); false when the caller is turned away, or
  // waited `patience` without a slot.
  bool enter(std::chrono::milliseconds patience) {
    std::unique_lock lock(mutex_);
    if (running_ < max_calls_ && waiting_ == 0) {
      ++running_;
      return true;
    }
    if (waiting_ >= max_waiting_) return false;
    ++waiting_;
    bool got = freed_.wait_for(lock, patience, [this] { return running_ < max_calls_; });
    --waiting_;
    if (!got) return false;
    ++running_;
    return true;
  }

  void leave() {
    {
      std::lock_guard lock(mutex_);
      --running_;
    }
    freed_.notify_one();
  }

 private:
  const std::size_t max_calls_;
  const std::size_t max_waiting_;
  std::mutex mutex_;
  std::condition_variable freed_;
  std::size_t running_ = 0;
  std::size_t waiting_ = 0;
};

CloudClient::CloudClient(CloudConfig config)
    : config_(std::move(config)),
      pool_(std::make_unique<HandlePool>()),
      admission_(std::make_unique<Admission>(config_.max_calls, config_.max_waiting)),
      token_check_admission_(
          std::make_unique<Admission>(config_.max_token_checks, config_.max_token_check_waiting)) {
  global_init();
}

CloudClient::~CloudClient() = default;

namespace {

// Runs one exchange on a pooled handle, which goes back to the pool on every path, once the admission
// lets it start.
template <typename Pool, typename Admission>
Result run(Pool& pool, Admission& admission, const Exchange& exchange) {
  if (!admission.enter(std::chrono::milliseconds(exchange.timeout_ms))) return Result::not_sent_busy();
  struct Slot {
    Admission& admission;
    ~Slot() { admission.leave(); }
  } slot{admission};
  struct Lease {
    Pool& pool;
    CURL* handle;
    ~Lease() {
      if (handle) pool.release(handle);
    }
  } lease{pool, pool.acquire()};
  if (!lease.handle) return Result::failure("libcurl could not make a transfer handle");
  return perform(lease.handle, exchange);
}

}  // namespace

Result CloudClient::check_token(const std::string& authorization) {
  auto auth = authorization_line(authorization);
  if (!auth) return Result::failure("Authorization value holds a line break");
  Exchange exchange{config_.auth_me_url,
                    nullptr,
                    {*auth},
                    timeout_ms(config_.token_check_timeout, std::chrono::seconds(5))};
  return run(*pool_, *token_check_admission_, exchange);
}

Result CloudClient::parse_query(const std::string& query, const std::optional<std::string>& authorization) {
  Json payload = Json::object();
  payload["query"] = query;
  std::string body = python_json(payload, true);
  Exchange exchange{config_.insight_query_api_url,
                    &body,
                    {"Content-Type: application/json"},
                    timeout_ms(config_.query_timeout, std::chrono::seconds(10))};
  if (authorization) {
    auto auth = authorization_line(*authorization);
    if (!auth) return Result::failure("Authorization value holds a line break");
    exchange.headers.push_back(*auth);
  }
  exchange.headers.push_back("Expect:");  // no 100-continue round trip for larger bodies
  return run(*pool_, *admission_, exchange);
}

Result CloudClient::write_soap(Json transcript, std::string context, Json language,
                               const std::string& authorization) {
  auto auth = authorization_line(authorization);
  if (!auth) return Result::failure("Authorization value holds a line break");
  Json payload = Json::object();
  payload["transcript"] = std::move(transcript);
  payload["context"] = std::move(context);
  payload["language"] = std::move(language);
  // A transcript and context of many megabytes are written as curl sends them; with every non-ASCII
  // character escaped their text is up to twice their size.
  StreamedBody body{PythonJsonStream(payload, true), PythonJsonStream::size_of(payload, true)};
  Exchange exchange{config_.next_api_url,
                    nullptr,
                    {"Content-Type: application/json", *auth, "Expect:"},
                    timeout_ms(config_.soap_timeout, std::chrono::seconds(DEFAULT_SOAP_TIMEOUT_SECONDS)),
                    &body};
  return run(*pool_, *admission_, exchange);
}

}  // namespace kivo::cloud
