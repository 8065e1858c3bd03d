#pragma once
// An IMAP session over a server that has already said everything it will say: each exchange
// is the untagged lines one command gets and its completion, tagged A1, A2, ... in order.
// Every byte the client writes is kept, so a test can read back the commands it sent.
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "net/imap/session.hpp"

namespace qv_test {

struct Exchange {
  std::string untagged;           // CRLF-terminated lines ("* 3 EXISTS\r\n..."), may be empty
  std::string completion = "OK";  // "OK done", "NO [TRYCREATE] nope", "BAD"
};

class ScriptedImap {
 public:
  // Called on the reading thread with an exchange's index (from 0) just before the first byte
  // of its answer reaches the client: a test can hold the server back there.
  using BeforeAnswer = std::function<void(std::size_t exchange)>;

  explicit ScriptedImap(const std::vector<Exchange>& exchanges, BeforeAnswer before_answer = {});
  net::imap::Session& session() { return session_; }
  // The command lines sent, without tag and CRLF ("UID FETCH 4 FLAGS"); literals left out.
  std::vector<std::string> commands() const;
  const std::string& written() const { return *client_; }

 private:
  std::shared_ptr<std::string> client_;
  net::imap::Session session_;
};

}  // namespace qv_test
