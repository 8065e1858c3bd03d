#pragma once
// An IMAP session over a server that has already said everything it will say: each exchange
// is the untagged lines one command gets and its completion, tagged A1, A2, ... in order.
// Every byte the client writes is kept, so a test can read back the commands it sent.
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
  explicit ScriptedImap(const std::vector<Exchange>& exchanges);
  net::imap::Session& session() { return session_; }
  // The command lines sent, without tag and CRLF ("UID FETCH 4 FLAGS"); literals left out.
  std::vector<std::string> commands() const;
  const std::string& written() const { return *client_; }

 private:
  std::shared_ptr<std::string> client_;
  net::imap::Session session_;
};

}  // namespace qv_test
