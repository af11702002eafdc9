#include "plugins/authhttp/client.h"

#include <curl/curl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <utility>

namespace zubrik::plugins::authhttp {

namespace {

constexpr long kMaxRedirects = 10;
constexpr long kVerifyHostName = 2;  // the certificate must name the host
constexpr const char* kProtocols = "http,https";
// The thread looks for new transfers at least this often even when no
// wake-up reaches it.
constexpr int kPollMillis = 1000;
// How long the thread rests after the multi handle failed to drive its
// transfers, before it takes new ones.
constexpr std::chrono::milliseconds kFailurePause{kPollMillis};
// The answer to the callers still waiting when the client is destroyed.
constexpr const char* kClosed = "http client closed";

// The answer, handed from the client's thread to the waiting coroutine.
using Outcome =
    asio::experimental::concurrent_channel<void(boost::system::error_code, Result<long>)>;

std::size_t discardBody(char*, std::size_t size, std::size_t count, void*) { return size * count; }

struct EasyDeleter {
  void operator()(CURL* easy) const noexcept { curl_easy_cleanup(easy); }
};

}  // namespace

struct HttpClient::Transfer {
  Request request;
  std::unique_ptr<CURL, EasyDeleter> easy;
  std::shared_ptr<Outcome> outcome;
  char errors[CURL_ERROR_SIZE] = {};
};

Result<std::unique_ptr<HttpClient>> HttpClient::New() {
  if (const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
    return {nullptr, Error(curl_easy_strerror(code))};
  }
  curl_slist* headers =
      curl_slist_append(nullptr, "Content-Type: application/x-www-form-urlencoded");
  // No "Expect: 100-continue" round trip before a larger body.
  curl_slist* const withExpect = headers ? curl_slist_append(headers, "Expect:") : nullptr;
  if (withExpect == nullptr) {
    curl_slist_free_all(headers);
    return {nullptr, Error("out of memory")};
  }
  CURLM* const multi = curl_multi_init();
  if (multi == nullptr) {
    curl_slist_free_all(withExpect);
    return {nullptr, Error("curl_multi_init failed")};
  }
  return {std::unique_ptr<HttpClient>(new HttpClient(multi, withExpect)), {}};
}

HttpClient::HttpClient(void* multi, void* formHeaders)
    : multi_(multi), formHeaders_(formHeaders), thread_([this] { run(); }) {}

HttpClient::~HttpClient() {
  stopping_.store(true, std::memory_order_release);
  (void)curl_multi_wakeup(multi_);
  thread_.join();
  // Every caller still waiting is answered: no response comes any more.
  const Error closed(kClosed);
  abandonRunning(closed);
  for (const std::unique_ptr<Transfer>& t : incoming_) answer(*t, {0, closed});
  incoming_.clear();
  (void)curl_multi_cleanup(multi_);
  curl_slist_free_all(static_cast<curl_slist*>(formHeaders_));
}

asio::awaitable<Result<long>> HttpClient::Do(Request request) {
  auto t = std::make_unique<Transfer>();
  t->request = std::move(request);
  t->easy.reset(curl_easy_init());
  if (!t->easy) co_return Result<long>{0, Error("curl_easy_init failed")};
  CURL* easy = t->easy.get();
  const Request& r = t->request;
  bool ok = curl_easy_setopt(easy, CURLOPT_URL, r.url.c_str()) == CURLE_OK &&
            curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
            curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, kProtocols) == CURLE_OK &&
            curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, kProtocols) == CURLE_OK &&
            curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK &&
            curl_easy_setopt(easy, CURLOPT_MAXREDIRS, kMaxRedirects) == CURLE_OK &&
            curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
            curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, kVerifyHostName) == CURLE_OK &&
            curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, discardBody) == CURLE_OK &&
            curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, t->errors) == CURLE_OK;
  if (ok && r.post) {
    // A redirect of the POST is followed as a GET, as browsers and most HTTP
    // clients do for 301, 302 and 303.
    ok = curl_easy_setopt(easy, CURLOPT_POSTFIELDS, r.form.data()) == CURLE_OK &&
         curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                          static_cast<curl_off_t>(r.form.size())) == CURLE_OK &&
         curl_easy_setopt(easy, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(formHeaders_)) ==
             CURLE_OK;
  }
  if (!ok) co_return Result<long>{0, Error("curl_easy_setopt failed")};

  t->outcome = std::make_shared<Outcome>(co_await asio::this_coro::executor, 1);
  const std::shared_ptr<Outcome> outcome = t->outcome;
  {
    std::lock_guard lock(mu_);
    incoming_.push_back(std::move(t));
  }
  (void)curl_multi_wakeup(multi_);
  auto [ec, result] = co_await outcome->async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return Result<long>{0, Error(ec)};
  co_return std::move(result);
}

void HttpClient::run() {
  CURLM* const multi = static_cast<CURLM*>(multi_);
  std::vector<std::unique_ptr<Transfer>> added;
  while (!stopping_.load(std::memory_order_acquire)) {
    {
      std::lock_guard lock(mu_);
      added.swap(incoming_);
    }
    for (auto& t : added) {
      if (const CURLMcode mc = curl_multi_add_handle(multi, t->easy.get()); mc != CURLM_OK) {
        answer(*t, {0, Error(curl_multi_strerror(mc))});
        continue;
      }
      void* const easy = t->easy.get();
      running_.emplace(easy, std::move(t));
    }
    added.clear();

    int stillRunning = 0;
    CURLMcode mc = curl_multi_perform(multi, &stillRunning);
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE) finish(msg->easy_handle, msg->data.result);
    }
    if (mc == CURLM_OK) mc = curl_multi_poll(multi, nullptr, 0, kPollMillis, nullptr);
    if (mc != CURLM_OK) {
      // The multi handle cannot drive its transfers: none of them would ever
      // end. Their callers get the failure, and the pause keeps a handle
      // that fails at once from spinning this thread.
      abandonRunning(Error(curl_multi_strerror(mc)));
      std::this_thread::sleep_for(kFailurePause);
    }
  }
}

void HttpClient::abandonRunning(const Error& why) {
  for (const auto& [easy, t] : running_) {
    (void)curl_multi_remove_handle(static_cast<CURLM*>(multi_), easy);
    answer(*t, {0, why});
  }
  running_.clear();
}

void HttpClient::answer(Transfer& t, Result<long> result) {
  // The channel has room for this one answer, so the send cannot be refused.
  (void)t.outcome->try_send(boost::system::error_code{}, std::move(result));
}

void HttpClient::finish(void* handle, int code) {
  CURL* const easy = static_cast<CURL*>(handle);
  (void)curl_multi_remove_handle(static_cast<CURLM*>(multi_), easy);
  const auto it = running_.find(easy);
  if (it == running_.end()) return;
  const std::unique_ptr<Transfer> t = std::move(it->second);
  running_.erase(it);

  Result<long> result;
  const auto curlCode = static_cast<CURLcode>(code);
  if (curlCode != CURLE_OK) {
    result.error =
        Error(t->errors[0] != '\0' ? std::string(t->errors) : curl_easy_strerror(curlCode));
  } else if (curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &result.value) != CURLE_OK) {
    result.error = Error("no response status");
  }
  answer(*t, std::move(result));
}

}  // namespace zubrik::plugins::authhttp
