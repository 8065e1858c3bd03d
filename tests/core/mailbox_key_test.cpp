#include "core/mailbox_key.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

// Every device must derive the same id from an address, so the digests are written out.
TEST(MailboxKey, FoldsAsciiCaseAndSurroundingWhiteSpaceOnly) {
  const std::string max = "mailbox-5eafb1e9938b5eaf1c1f97ee3e8f99cfe689b61edfa35b09e372bb52e145924c";
  const std::string empty = "mailbox-e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  struct Case {
    std::string email;
    std::string key;
  };
  const Case cases[] = {
      {"max@example.de", max},
      {" Max@Example.DE", max},
      {"\tMAX@EXAMPLE.DE\xc2\xa0\xe3\x80\x80", max},  // tab, NBSP, ideographic space
      {"\xc2\xa0max@example.de\xe3\x80\x80", max},
      {"max @example.de", "mailbox-8898d0f9d8ceb50f2c0cca9088e08d936953c0e644e8601216ef22a4988d72db"},
      // Only A-Z fold: "Ä" and "ä" are two mailboxes.
      {"\xc3\x84@example.de", "mailbox-7d1be0f78db92b26dc8f8a69300767767cd4bac60bc47e62947d733bd9d09f4c"},
      {"\xc3\xa4@example.de", "mailbox-d7fde1b3c46ba47afc11f952044adfefd4d61c873c2be26858753a9b1223442e"},
      {"\xc3\x84" "BC@x", "mailbox-8c316ababd03932e723421364781fbd3bc2828fa004692e5ed17821c08c88d60"},
      {"\xc3\xa4\xc3\xb6\xc3\xbc@example.de",
       "mailbox-5d44dc899c6be9517f62ae4b9d662d04f8db4f470ea85cc7474e8fbcf658898c"},
      {"a@b", "mailbox-7508d8b5018ea640b85269861a101203f0c26900555268e930025dac844b0f35"},
      {"a very long address@x", "mailbox-946e07a5312fce9aaa021ef5eec3c3aa92615cc619c89f300b77946699545fc6"},
      {"", empty},
      {"  ", empty},
  };
  for (const Case& c : cases) EXPECT_EQ(core_state::mailbox_key(c.email), c.key) << c.email;
}

}  // namespace
