#pragma once
// Calling the dispatcher from a test and waiting for the one answer.
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "app/dispatcher.hpp"

namespace qv_test {

struct Call {
  std::future<app::Reply> answer;
  std::shared_ptr<std::atomic<int>> replies;  // how often the responder was used
};

inline Call call(app::Dispatcher& dispatcher, std::string command, std::string args = "{}") {
  auto promise = std::make_shared<std::promise<app::Reply>>();
  auto replies = std::make_shared<std::atomic<int>>(0);
  Call result{promise->get_future(), replies};
  dispatcher.invoke(std::move(command), std::move(args), [promise, replies](app::Reply reply) {
    if (replies->fetch_add(1) == 0) promise->set_value(std::move(reply));
  });
  return result;
}

inline app::Reply answer_of(app::Dispatcher& dispatcher, std::string command, std::string args = "{}") {
  return call(dispatcher, std::move(command), std::move(args)).answer.get();
}

}  // namespace qv_test
