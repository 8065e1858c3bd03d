#include "support/scripted_imap.hpp"

#include <algorithm>
#include <cctype>

namespace qv_test {

namespace {

std::string transcript(const std::vector<Exchange>& exchanges) {
  std::string server;
  for (std::size_t i = 0; i < exchanges.size(); ++i) {
    server += exchanges[i].untagged;
    server.push_back('A');
    server += std::to_string(i + 1);
    server.push_back(' ');
    server += exchanges[i].completion;
    server += "\r\n";
  }
  return server;
}

// Hands out the transcript in small pieces so that responses and literals arrive split.
class Stream final : public net::imap::Stream {
 public:
  Stream(std::string server, std::shared_ptr<std::string> client)
      : server_(std::move(server)), client_(std::move(client)) {}
  core::Result<std::size_t> read_some(std::span<char> buffer) override {
    std::size_t n = std::min({server_.size() - pos_, buffer.size(), std::size_t{4096}});
    std::copy_n(server_.data() + pos_, n, buffer.data());
    pos_ += n;
    return n;
  }
  core::Status write_all(std::string_view bytes) override {
    client_->append(bytes);
    return core::ok();
  }

 private:
  std::string server_;
  std::size_t pos_ = 0;
  std::shared_ptr<std::string> client_;
};

}  // namespace

ScriptedImap::ScriptedImap(const std::vector<Exchange>& exchanges)
    : client_(std::make_shared<std::string>()),
      session_(std::make_unique<Stream>(transcript(exchanges), client_)) {}

std::vector<std::string> ScriptedImap::commands() const {
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos < client_->size()) {
    auto end = client_->find("\r\n", pos);
    if (end == std::string::npos) end = client_->size();
    std::string line = client_->substr(pos, end - pos);
    pos = end + 2;
    if (line.size() > 1 && line[0] == 'A' && std::isdigit(static_cast<unsigned char>(line[1]))) {
      auto space = line.find(' ');
      lines.push_back(space == std::string::npos ? std::string() : line.substr(space + 1));
    }
  }
  return lines;
}

}  // namespace qv_test
