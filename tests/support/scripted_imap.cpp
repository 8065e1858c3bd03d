#include "support/scripted_imap.hpp"

#include <algorithm>
#include <cctype>

namespace qv_test {

namespace {

// The server's bytes, and where each exchange's answer starts in them.
std::string transcript(const std::vector<Exchange>& exchanges, std::vector<std::size_t>& starts) {
  std::string server;
  for (std::size_t i = 0; i < exchanges.size(); ++i) {
    starts.push_back(server.size());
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
  Stream(const std::vector<Exchange>& exchanges, std::shared_ptr<std::string> client,
         ScriptedImap::BeforeAnswer before_answer)
      : client_(std::move(client)), before_answer_(std::move(before_answer)) {
    server_ = transcript(exchanges, starts_);
  }
  core::Result<std::size_t> read_some(std::span<char> buffer) override {
    if (next_ < starts_.size() && pos_ == starts_[next_]) {
      if (before_answer_) before_answer_(next_);
      ++next_;
    }
    // A piece never reaches into the next answer, so the hook runs before its first byte.
    const std::size_t end = next_ < starts_.size() ? starts_[next_] : server_.size();
    std::size_t n = std::min({end - pos_, buffer.size(), std::size_t{4096}});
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
  std::vector<std::size_t> starts_;
  std::size_t next_ = 0;  // the first exchange whose answer has not begun
  std::size_t pos_ = 0;
  std::shared_ptr<std::string> client_;
  ScriptedImap::BeforeAnswer before_answer_;
};

}  // namespace

ScriptedImap::ScriptedImap(const std::vector<Exchange>& exchanges, BeforeAnswer before_answer)
    : client_(std::make_shared<std::string>()),
      session_(std::make_unique<Stream>(exchanges, client_, std::move(before_answer))) {}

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
