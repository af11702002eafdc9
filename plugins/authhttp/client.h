// One HTTP client for the process: a libcurl multi handle driven by a thread
// of its own, so that any number of requests run at the same time while the
// coroutines that asked for them are suspended, holding no thread.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/error/error.h"

namespace zubrik::plugins::authhttp {

namespace asio = boost::asio;

struct Request {
  std::string url;
  // Sent as a form POST when set; otherwise the request is a GET.
  bool post = false;
  std::string form;
};

class HttpClient {
 public:
  // Sets libcurl up and starts the client's thread; make the first client
  // before the process starts threads of its own that use libcurl.
  static Result<std::unique_ptr<HttpClient>> New();
  // Stops the thread; the requests that have not ended by then fail.
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // The status code of the last response, once redirects (at most 10, http
  // and https only) have been followed; an error when no response came back.
  // The body is discarded unread. Proxies come from the environment; there
  // is no time limit beyond libcurl's own connect limit.
  asio::awaitable<Result<long>> Do(Request request);

 private:
  struct Transfer;

  HttpClient(void* multi, void* formHeaders);

  // The client's thread: adds new transfers, drives them all and completes
  // each as it ends, until the client is destroyed.
  void run();
  void finish(void* easy, int result);
  // Ends every running transfer with `why` as its callers' answer.
  void abandonRunning(const Error& why);
  static void answer(Transfer& t, Result<long> result);

  void* const multi_;        // CURLM*, kept out of the header
  void* const formHeaders_;  // curl_slist*: the request headers of every form POST
  std::mutex mu_;
  std::vector<std::unique_ptr<Transfer>> incoming_;  // under mu_
  // The transfers that the multi handle drives, by easy handle; the
  // thread's own.
  std::unordered_map<void*, std::unique_ptr<Transfer>> running_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace zubrik::plugins::authhttp
