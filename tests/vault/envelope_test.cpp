/*
 * Checks how a record is sealed under a password into a JSON envelope, written to disk and opened
 * again, and which sentence each kind of failure answers. The fixture gives each test its own
 * temporary directory with paths for the main file and its backup, and helpers take a valid
 * envelope apart so that one part can be changed and the text rebuilt. Opening the whole text at
 * once is the reference that opening in place or in pieces has to match, byte for byte and
 * sentence for sentence. Injected failures are state shared between tests, so the fixture clears
 * them. The last tests exchange files with a Python program run through the shell.
 */
#include "vault/envelope.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstring>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "core/crypto.hpp"
#include "support/temp_dir.hpp"
#include "vault/durable.hpp"

namespace fs = std::filesystem;
using qv_test::read_file;
using qv_test::TempDir;
using qv_test::write_file;
using vault::testing::Fail;

namespace {

constexpr const char* kPassword = "Passwort123";
// Names both causes because a tag that does not verify cannot tell them apart: a wrong password
// and a changed ciphertext both end here.
constexpr const char* kWrong = "Das App-Passwort stimmt nicht oder der Speicher ist beschädigt.";
// Answered when the JSON structure is broken, and also when decryption succeeds but the plaintext
// is no record.
constexpr const char* kDamaged = "Der Passwortspeicher ist beschädigt.";
// Answered when the JSON is well formed but a value in it is not canonical base64 or decodes to
// the wrong length.
constexpr const char* kInvalid = "Ungültiger Passwortspeicher.";
constexpr const char* kUnknownVersion = "Unbekannte Version des Passwortspeichers.";

// The exact text of a default record. The order of the keys and the absence of spaces count, since
// it is compared as a string and its length feeds the size checks below.
const std::string kEmptyRecord =
    R"({"ui_preferences":{},"address_book":[],"calendars":[],"search_key":"","mail_cache_key":"",)"
    R"("embedding_pending":[],"embedding_failures":[],"ai_disabled":false,"managed_ai":false,)"
    R"("managed_ai_examples":[],"cloud":null,"customer_mail_cursors":{},"incoming_cursors":{},)"
    R"("account":null,"accounts":{},"ai":null,"norvash":null,"norvash_jobs":[],)"
    R"("knowledge_exclusions":[],"auto_summary_suppressed":[]})";

// Two lower-case digits per byte, high half first. The loop variable is unsigned so that bytes
// from 0x80 up, as in UTF-8 text, do not give a negative index: 0xC3 becomes "c3".
std::string hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

class Envelope : public ::testing::Test {
 protected:
  // Runs even when an ASSERT has left the test early, so an injected failure that was not used up
  // cannot hit the next test.
  void TearDown() override { vault::testing::set_failure(Fail::none); }
  // Declared before the two paths, because their initialisers read it and members are initialised
  // in order of declaration.
  TempDir dir;
  fs::path file = dir / "credentials.json";
  fs::path bak = dir / "credentials.bak";
};

TEST_F(Envelope, EmptyRecordHasTheGoldenText) {
  EXPECT_EQ(vault::to_json_text(vault::Data{}).view(), kEmptyRecord);
  EXPECT_EQ(kEmptyRecord.size(), 390u);
}

TEST_F(Envelope, SavedVaultIsACompactEnvelopeThatOpens) {
  ASSERT_TRUE(vault::save(file, vault::Data{}, kPassword));
  const std::string text = read_file(file);
  // The match must cover the whole text, so a space or a final line break would fail. 22
  // characters and "==" are the base64 of 16 bytes (salt), and 16 characters without padding are
  // 12 bytes (nonce).
  static const std::regex form(
      R"re(\{"version":1,"salt":"[A-Za-z0-9+/]{22}==","nonce":"[A-Za-z0-9+/]{16}","ciphertext":"([A-Za-z0-9+/=]+)"\})re");
  std::smatch match;
  ASSERT_TRUE(std::regex_match(text, match, form)) << text;
  auto sealed = core::crypto::base64_decode(match[1].str());
  ASSERT_TRUE(sealed);
  // Encryption keeps the length and adds a 16-byte tag: 390 + 16 = 406 bytes. In base64 that is 4
  // * ((406 + 2) / 3) = 4 * 136 = 544 characters, the integer division rounding up to whole
  // groups.
  EXPECT_EQ(sealed->size(), kEmptyRecord.size() + 16);
  EXPECT_EQ(match[1].length(), 4 * ((kEmptyRecord.size() + 16 + 2) / 3));

  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for anyone else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(dir / "credentials.tmp"));

  auto opened = vault::open(file, kPassword);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(*opened, vault::Data{});
}

TEST_F(Envelope, EverySaveDrawsFreshSaltNonceAndKey) {
  vault::Data data;
  data.managed_ai_examples = {"Mit freundlichen Grüßen"};
  ASSERT_TRUE(vault::save(file, data, kPassword));
  auto first = nlohmann::json::parse(read_file(file));
  ASSERT_TRUE(vault::save(file, data, kPassword));
  auto second = nlohmann::json::parse(read_file(file));
  // Record and password are the same both times, so values that differ can only come from a new
  // salt and nonce.
  for (const char* key : {"salt", "nonce", "ciphertext"}) EXPECT_NE(first[key], second[key]) << key;
  // The second save moved the first file to the backup instead of deleting it. Both still open
  // with the one password, because each envelope carries the salt its key is derived from.
  EXPECT_EQ(nlohmann::json::parse(read_file(bak)), first);
  EXPECT_EQ(vault::open(file, kPassword).value(), data);
  EXPECT_EQ(vault::open(bak, kPassword).value(), data);
}

// A save sealed ahead writes that envelope only for the very record and password it was sealed
// from; for any other it seals anew, so a change made meanwhile is never lost.
TEST_F(Envelope, ASaveSealedAheadIsWrittenOnlyForItsOwnRecordAndPassword) {
  vault::Data data;
  data.managed_ai_examples = {"Mit freundlichen Grüßen"};
  auto ahead = vault::seal_ahead(data, kPassword);
  ASSERT_TRUE(ahead) << ahead.error();
  ASSERT_TRUE(vault::save(file, data, kPassword, &*ahead));
  // Equal bytes prove that the prepared envelope was written as it is; sealing again would have
  // drawn another salt.
  EXPECT_EQ(read_file(file), ahead->envelope);
  EXPECT_EQ(vault::open(file, kPassword).value(), data);

  vault::Data changed = data;
  changed.ai_disabled = true;
  struct Case {
    const char* name;
    const vault::Data* record;
    const char* password;
  };
  // Each case differs from the prepared save in one respect only. The saves still succeed, but the
  // file must not hold the prepared envelope and must open, with the password of the case, to the
  // record of the case.
  for (const Case& c : {Case{"another record", &changed, kPassword}, Case{"another password", &data, "Passwort456"}}) {
    ASSERT_TRUE(vault::save(file, *c.record, c.password, &*ahead)) << c.name;
    EXPECT_NE(read_file(file), ahead->envelope) << c.name;
    EXPECT_EQ(vault::open(file, c.password).value(), *c.record) << c.name;
  }
  auto too_short = vault::seal_ahead(data, "kurz");
  ASSERT_FALSE(too_short);
  EXPECT_EQ(too_short.error(), "Das App-Passwort braucht mindestens 8 Zeichen.");
}

TEST_F(Envelope, PasswordLengthCountsCharactersNotBytes) {
  // Seven "ä" take 14 bytes, so a count of bytes would accept them; eight take 16 bytes and are
  // the shortest accepted password of that kind.
  struct Case {
    const char* password;
    bool accepted;
  } cases[] = {
      {"Passwor", false},
      {"\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4", false},  // seven "ä", 14 bytes
      {"", false},
      {"\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4", true},  // eight "ä"
      {"Passwort", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.password);
    // A directory of its own per case, so that the check for an empty one below shows that a
    // refused password leaves no file behind, not even a temporary one.
    TempDir d;
    auto r = vault::save(d / "credentials.json", vault::Data{}, c.password);
    if (c.accepted) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(vault::open(d / "credentials.json", c.password).value(), vault::Data{});
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), "Das App-Passwort braucht mindestens 8 Zeichen.");
      EXPECT_TRUE(fs::is_empty(d.path()));
    }
  }
}

TEST_F(Envelope, PasswordIsUsedExactlyAsGiven) {
  const std::string composed = "Passw\xC3\xA4rter";     // precomposed "ä"
  const std::string decomposed = "Passwa\xCC\x88rter";  // "a" and a combining diaeresis
  ASSERT_TRUE(vault::save(file, vault::Data{}, composed));
  // Normalising Unicode or trimming spaces would turn each of these into the password that sealed
  // the file. All must fail like any other wrong password, since a key depends on the exact bytes.
  for (const std::string& other : {decomposed, std::string(" ") + composed, composed + " "}) {
    auto r = vault::open(file, other);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), kWrong);
  }
  EXPECT_TRUE(vault::open(file, composed));
}

TEST_F(Envelope, OpenNormalisesTheAccounts) {
  vault::Data data;
  mail::AccountConfig account;
  account.email = "Anna@Example.org";
  data.account = account;
  ASSERT_TRUE(vault::save(file, data, kPassword));
  // Only the single account was set before saving; opening adds it to the map of accounts. The
  // opened record therefore differs from the saved one, and the test looks at the entry instead of
  // comparing whole records. The address keeps its capital letter.
  auto opened = vault::open(file, kPassword);
  ASSERT_TRUE(opened);
  ASSERT_EQ(opened->accounts.size(), 1u);
  EXPECT_EQ(opened->accounts.begin()->second.email, "Anna@Example.org");
}

// One valid envelope, taken apart so that each case can change one thing.
struct Parts {
  std::string salt, nonce, ciphertext;
};

// Seals under the usual password with a fresh salt and nonce per call, so the parts of two calls
// do not fit together. EXPECT is used because ASSERT needs a function that returns void.
Parts seal_parts(std::string_view plain) {
  auto text = vault::seal_envelope(plain, kPassword);
  EXPECT_TRUE(text);
  auto j = nlohmann::json::parse(*text);
  return {j["salt"], j["nonce"], j["ciphertext"]};
}

// Builds the compact form that a save writes. The version goes in without quotes, so a case can
// pass any JSON token there, such as null or "\"1\""; the other values are quoted but not escaped,
// so a passed "\\n" is read as a JSON escape.
std::string envelope(const std::string& version, const std::string& salt, const std::string& nonce,
                     const std::string& ciphertext) {
  return "{\"version\":" + version + ",\"salt\":\"" + salt + "\",\"nonce\":\"" + nonce +
         "\",\"ciphertext\":\"" + ciphertext + "\"}";
}

// The text with its first character written as a JSON escape.
std::string escaped_first(const std::string& text) {
  char escape[7];
  std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned char>(text.at(0)));
  return escape + text.substr(1);
}

TEST_F(Envelope, OpenAnswersTheSentenceOfTheFirstFailingStep) {
  const Parts p = seal_parts(kEmptyRecord);
  const Parts not_a_record = seal_parts("[\"kein Datensatz\"]");
  std::string changed = p.ciphertext;
  // Swaps in another letter of the base64 alphabet, so the text still decodes and only the tag can
  // notice the change.
  changed[10] = changed[10] == 'A' ? 'B' : 'A';
  std::string salt15 = core::crypto::base64_encode(std::string(15, 'x'));
  std::string nonce11 = core::crypto::base64_encode(std::string(11, 'x'));

  struct Case {
    const char* name;
    std::string text;
    const char* password;
    const char* sentence;  // nullptr: opens to the empty record
  };
  // The table goes through the steps of opening in order: JSON structure, version, base64 and
  // lengths, tag, record. A version has to be an integer from 0 to 255 to be read at all, so 255
  // is unknown but 256 is damage. Cutting the first character with substr(1) removes the brace, to
  // put another key in front. In replace(20, ...) the offset is the opening quote of the salt:
  // {"version":1, takes 13 characters and "salt": another 7; the length adds the two quotes.
  const std::vector<Case> cases = {
      {"valid", envelope("1", p.salt, p.nonce, p.ciphertext), kPassword, nullptr},
      {"white space between tokens", " \n{ \"version\" : 1 ,\t\"salt\":\"" + p.salt + "\", \"nonce\":\"" + p.nonce +
                                         "\" ,\"ciphertext\" : \"" + p.ciphertext + "\" }\r\n",
       kPassword, nullptr},
      {"extra key", "{\"x\":[1,{\"y\":null}]," + envelope("1", p.salt, p.nonce, p.ciphertext).substr(1), kPassword,
       nullptr},
      {"other key order",
       "{\"ciphertext\":\"" + p.ciphertext + "\",\"nonce\":\"" + p.nonce + "\",\"salt\":\"" + p.salt +
           "\",\"version\":1}",
       kPassword, nullptr},
      {"version 2", envelope("2", p.salt, p.nonce, p.ciphertext), kPassword, kUnknownVersion},
      {"version 0", envelope("0", p.salt, p.nonce, p.ciphertext), kPassword, kUnknownVersion},
      {"version 255", envelope("255", p.salt, p.nonce, p.ciphertext), kPassword, kUnknownVersion},
      {"version 256", envelope("256", p.salt, p.nonce, p.ciphertext), kPassword, kDamaged},
      {"version as text", envelope("\"1\"", p.salt, p.nonce, p.ciphertext), kPassword, kDamaged},
      {"version -1", envelope("-1", p.salt, p.nonce, p.ciphertext), kPassword, kDamaged},
      {"version 1.0", envelope("1.0", p.salt, p.nonce, p.ciphertext), kPassword, kDamaged},
      {"version null", envelope("null", p.salt, p.nonce, p.ciphertext), kPassword, kDamaged},
      {"no nonce", "{\"version\":1,\"salt\":\"" + p.salt + "\",\"ciphertext\":\"" + p.ciphertext + "\"}", kPassword,
       kDamaged},
      {"salt twice", "{\"salt\":\"" + p.salt + "\"," + envelope("1", p.salt, p.nonce, p.ciphertext).substr(1),
       kPassword, kDamaged},
      {"key in other case", "{\"Version\":1," + envelope("1", p.salt, p.nonce, p.ciphertext).substr(1), kPassword,
       nullptr},
      {"only the key in other case",
       "{\"Version\":1,\"salt\":\"" + p.salt + "\",\"nonce\":\"" + p.nonce + "\",\"ciphertext\":\"" + p.ciphertext +
           "\"}",
       kPassword, kDamaged},
      {"salt as number", envelope("1", p.salt, p.nonce, p.ciphertext).replace(20, p.salt.size() + 2, "7"), kPassword,
       kDamaged},
      {"an array", "[1]", kPassword, kDamaged},
      {"empty file", "", kPassword, kDamaged},
      {"text after the object", envelope("1", p.salt, p.nonce, p.ciphertext) + "x", kPassword, kDamaged},
      {"two objects", envelope("1", p.salt, p.nonce, p.ciphertext) + "{}", kPassword, kDamaged},
      {"salt of 15 bytes", envelope("1", salt15, p.nonce, p.ciphertext), kPassword, kInvalid},
      {"salt without padding", envelope("1", p.salt.substr(0, 22), p.nonce, p.ciphertext), kPassword, kInvalid},
      {"salt with a line break", envelope("1", p.salt.substr(0, 12) + "\\n" + p.salt.substr(12), p.nonce,
                                          p.ciphertext),
       kPassword, kInvalid},
      {"nonce of 11 bytes", envelope("1", p.salt, nonce11, p.ciphertext), kPassword, kInvalid},
      {"nonce not base64", envelope("1", p.salt, "!!!!!!!!!!!!!!!!", p.ciphertext), kPassword, kInvalid},
      {"ciphertext not canonical", envelope("1", p.salt, p.nonce, p.ciphertext + "="), kPassword, kInvalid},
      {"ciphertext with a space", envelope("1", p.salt, p.nonce, " " + p.ciphertext), kPassword, kInvalid},
      {"ciphertext with an escape", envelope("1", p.salt, p.nonce, escaped_first(p.ciphertext)), kPassword, nullptr},
      {"wrong password", envelope("1", p.salt, p.nonce, p.ciphertext), "Passwort124", kWrong},
      {"one changed character", envelope("1", p.salt, p.nonce, changed), kPassword, kWrong},
      {"shorter than the tag", envelope("1", p.salt, p.nonce, "AAAA"), kPassword, kWrong},
      {"empty ciphertext", envelope("1", p.salt, p.nonce, ""), kPassword, kWrong},
      {"other salt", envelope("1", not_a_record.salt, p.nonce, p.ciphertext), kPassword, kWrong},
      {"plaintext is no record", envelope("1", not_a_record.salt, not_a_record.nonce, not_a_record.ciphertext),
       kPassword, kDamaged},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // No backup exists in this test, so each answer comes from this file alone.
    write_file(file, c.text);
    auto r = vault::open(file, c.password);
    if (!c.sentence) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, vault::Data{});
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.sentence);
    }
    EXPECT_EQ(read_file(file), c.text);  // opening changes nothing on disk
    // Opening in place, as the large search index is opened, answers the same.
    auto whole = vault::open_envelope(c.text, c.password);
    std::string copy = c.text;
    auto in_place = vault::open_envelope_in_place(copy, c.password);
    // Compared with the other opening, not with the sentence of the case: an envelope whose
    // plaintext is no record opens here without error, as only vault::open reads the plaintext as
    // a record.
    ASSERT_EQ(in_place.has_value(), whole.has_value());
    if (whole) EXPECT_EQ(*in_place, whole->view());
    else EXPECT_EQ(in_place.error(), whole.error());
  }
}

// The whole plaintext of an envelope file opened in pieces, read `piece` bytes at a time, or
// the sentence that stopped it (in `open`, or for a tag checked at the end, in `read`).
core::Result<std::string> read_in_pieces(const fs::path& path, const char* password, std::size_t piece = 1000,
                                         vault::SealedFile::Check check = vault::SealedFile::Check::first) {
  auto sealed = vault::SealedFile::open(path, password, check);
  if (!sealed) return core::fail(std::move(sealed.error()));
  // The buffer sets how much is asked for per read; a read may return less, so only the bytes it
  // reports are appended. A result of 0 means the end of the text, and an empty result a failure.
  std::string plain, buffer(piece, '\0');
  for (;;) {
    auto got = sealed->read(buffer.data(), buffer.size());
    // What was collected so far is dropped. With the tag checked at the end, pieces can arrive
    // before the failure is known, so a caller may trust none of them until a read has returned 0.
    if (!got) return core::fail(sealed->error());
    if (*got == 0) return plain;
    plain.append(buffer.data(), *got);
  }
}

TEST_F(Envelope, AFileOpenedInPiecesAnswersAsTheWholeText) {
  // Large enough for several pieces of ciphertext, and for a ciphertext left in the file.
  std::string large;
  // At least 300'000 bytes of plaintext give more than 400'000 characters of base64, so the index
  // 200'000 used below lies well inside the ciphertext.
  for (int i = 0; large.size() < 300'000; ++i) large += "{\"n\":" + std::to_string(i) + "},";
  const Parts p = seal_parts(large);
  const Parts small = seal_parts(kEmptyRecord);
  std::string changed = p.ciphertext;
  changed[200'000] = changed[200'000] == 'A' ? 'B' : 'A';
  const std::string long_text(5000, 'q');
  // The "b" is a literal of its own because a hex escape takes in every hex digit that follows;
  // "\xa4b" would be read as one number.
  const std::string ascii_then_not = std::string(5000, 'a') + "\xc3\xa4" + "b";
  const std::string ascii_then_control = std::string(5000, 'a') + "\x01";

  struct Case {
    const char* name;
    std::string text;
    const char* password;
  };
  // No sentence is listed, since the expected answer is whatever opening the whole text gives.
  // Dropping one character leaves a length that is no multiple of four, while dropping a group of
  // four leaves valid base64 that only the tag refuses. The padding cases replace a whole group,
  // at 8 and at 87'380 (4 * 21'845), so the length stays right and just the place of the padding
  // is wrong.
  const std::vector<Case> cases = {
      {"valid", envelope("1", p.salt, p.nonce, p.ciphertext), kPassword},
      {"valid and small", envelope("1", small.salt, small.nonce, small.ciphertext), kPassword},
      {"other key order, white space",
       " {\"ciphertext\" : \"" + p.ciphertext + "\" ,\"nonce\":\"" + p.nonce + "\",\"salt\":\"" + p.salt +
           "\",\"version\":1}\n",
       kPassword},
      {"a long unknown string before", "{\"x\":\"" + long_text + "\"," + envelope("1", p.salt, p.nonce, p.ciphertext).substr(1),
       kPassword},
      {"a long unknown string that is not ASCII",
       "{\"x\":\"" + ascii_then_not + "\"," + envelope("1", p.salt, p.nonce, p.ciphertext).substr(1), kPassword},
      {"a long string with a control character",
       "{\"x\":\"" + ascii_then_control + "\"," + envelope("1", p.salt, p.nonce, p.ciphertext).substr(1), kPassword},
      {"a long unterminated string", "{\"x\":\"" + long_text, kPassword},
      {"a long salt", envelope("1", long_text, p.nonce, p.ciphertext), kPassword},
      {"a long nonce", envelope("1", p.salt, long_text, p.ciphertext), kPassword},
      {"ciphertext given twice", "{\"ciphertext\":\"" + p.ciphertext + "\"," +
                                     envelope("1", p.salt, p.nonce, p.ciphertext).substr(1), kPassword},
      {"ciphertext with an escape", envelope("1", p.salt, p.nonce, escaped_first(p.ciphertext)), kPassword},
      {"ciphertext with a space", envelope("1", p.salt, p.nonce, " " + p.ciphertext), kPassword},
      {"padding inside", envelope("1", p.salt, p.nonce, p.ciphertext.substr(0, 8) + "====" + p.ciphertext.substr(12)),
       kPassword},
      {"padding at the end of a piece",
       envelope("1", p.salt, p.nonce, p.ciphertext.substr(0, 87'380) + "AA==" + p.ciphertext.substr(87'384)),
       kPassword},
      {"one character short", envelope("1", p.salt, p.nonce, p.ciphertext.substr(1)), kPassword},
      {"one group short", envelope("1", p.salt, p.nonce, p.ciphertext.substr(4)), kPassword},
      {"one changed character in a middle piece", envelope("1", p.salt, p.nonce, changed), kPassword},
      {"wrong password", envelope("1", p.salt, p.nonce, p.ciphertext), "Passwort124"},
      {"empty ciphertext", envelope("1", p.salt, p.nonce, ""), kPassword},
      {"version 2", envelope("2", p.salt, p.nonce, p.ciphertext), kPassword},
      {"text after the object", envelope("1", p.salt, p.nonce, p.ciphertext) + "x", kPassword},
      {"empty file", "", kPassword},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(file, c.text);
    auto whole = vault::open_envelope(c.text, c.password);
    // Both times of checking the tag have to agree with the reference, and so do both read sizes:
    // 1 MiB holds the whole plaintext, while 4093 is a multiple of neither 3 nor 16 and so ends
    // reads in the middle of base64 groups and of 16-byte blocks.
    for (const auto check : {vault::SealedFile::Check::first, vault::SealedFile::Check::at_end})
      for (std::size_t piece : {std::size_t{1} << 20, std::size_t{4093}}) {
        auto pieces = read_in_pieces(file, c.password, piece, check);
        ASSERT_EQ(pieces.has_value(), whole.has_value()) << (pieces ? "" : pieces.error());
        // A plain comparison keeps a mismatch from printing hundreds of kilobytes.
        if (whole) EXPECT_TRUE(*pieces == whole->view());
        else EXPECT_EQ(pieces.error(), whole.error());
      }
  }
}

// A text sealed as it is made, in pieces: the file is byte for byte the envelope that sealing
// the whole text at once gives with the file's own salt and nonce, for texts that end on either
// side of the sealing's pieces (768 KiB) and that come in pieces of any size.
TEST_F(Envelope, ATextSealedAsItIsWrittenIsTheWholeTextsEnvelope) {
  // 786'432 bytes, a multiple of 3, so a full piece becomes exactly 1'048'576 base64 characters
  // with no padding in the middle of the text.
  constexpr std::size_t kPiece = 3 << 18;
  struct Case {
    std::size_t size, handed;
  } cases[] = {{0, 1},          {1, 1},      {2, 5},          {3, 4096},
               {kPiece - 1, 7}, {kPiece, kPiece}, {kPiece + 1, 65'536}, {2 * kPiece + 2, 1'000'003}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    std::string text(c.size, '\0');
    // The added i / 7 shifts the pattern, so it repeats after 1792 bytes instead of 256. A piece
    // is no multiple of 1792, which lets pieces that were swapped or written twice show up.
    for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>(i * 131 + i / 7);
    const auto written = vault::seal_durable(
        file, kPassword,
        [&](const vault::PlainSink& sink) {
          // For the empty text the sink is never called, and a complete envelope must come out all
          // the same. The last substr is cut at the end of the text, and a refusal by the sink
          // ends the writing at once.
          for (std::size_t at = 0; at < text.size(); at += c.handed)
            if (!sink(std::string_view(text).substr(at, c.handed))) return false;
          return true;
        },
        "Speichern fehlgeschlagen.");
    ASSERT_TRUE(written) << written.error();
    const std::string sealed = read_file(file);
    auto opened = vault::open_envelope(sealed, kPassword);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_TRUE(opened->view() == text);

    // Takes the salt and nonce out of the file and seals the text again in one go. With the same
    // key, nonce and text the result is fixed, so the two files can be compared byte for byte.
    const auto form = nlohmann::json::parse(sealed);
    const std::string salt = form["salt"], nonce = form["nonce"];
    const auto key = core::crypto::derive_key(kPassword, *core::crypto::base64_decode(salt));
    ASSERT_TRUE(key);
    const auto whole = core::crypto::seal(key->view(), *core::crypto::base64_decode(nonce), text);
    ASSERT_TRUE(whole);
    EXPECT_TRUE(sealed == envelope("1", salt, nonce, core::crypto::base64_encode(*whole)));
    EXPECT_FALSE(fs::exists(dir / "credentials.tmp"));
  }
}

TEST_F(Envelope, AFileOpenedInPiecesFallsBackToTheBackupAsTheWholeReadDoes) {
  auto sealed = vault::seal_envelope("[1,2,3]", kPassword);
  ASSERT_TRUE(sealed);
  write_file(bak, *sealed);
  auto plain = read_in_pieces(file, kPassword);
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(*plain, "[1,2,3]");
  // A readable but damaged file is used, not the backup.
  write_file(file, "{");
  EXPECT_EQ(read_in_pieces(file, kPassword).error(), kDamaged);
  fs::remove(file);
  fs::remove(bak);
  EXPECT_EQ(read_in_pieces(file, kPassword).error(), "Die gespeicherte Datei konnte nicht gelesen werden.");
}

TEST_F(Envelope, AFileChangedAfterItsTagWasCheckedNeverReadsToTheEnd) {
  std::string large(400'000, 'x');
  auto first = vault::seal_envelope(large, kPassword);
  large[0] = 'y';
  auto second = vault::seal_envelope(large, kPassword);
  ASSERT_TRUE(first && second);
  // Equal lengths let the rewrite below cover the old envelope completely, with nothing left over
  // and no change in size.
  ASSERT_EQ(first->size(), second->size());
  write_file(file, *first);
  auto opened = vault::SealedFile::open(file, kPassword);
  ASSERT_TRUE(opened) << opened.error();
  {  // The same file, rewritten where it lies: the reader's descriptor sees the new bytes.
    // "r+b" opens the file without emptying or replacing it. A normal save would put another file
    // under the name, and the open reader would go on seeing the old one.
    std::FILE* f = std::fopen(file.c_str(), "r+b");
    ASSERT_TRUE(f);
    ASSERT_EQ(std::fwrite(second->data(), 1, second->size(), f), second->size());
    std::fclose(f);
  }
  std::string buffer(1 << 16, '\0');
  std::optional<std::size_t> got;
  // Stops at the end of the text (0) or at a failure (empty); the check after the loop demands the
  // failure. Reads that succeed before it are allowed.
  while ((got = opened->read(buffer.data(), buffer.size())) && *got) {
  }
  EXPECT_FALSE(got);
  EXPECT_EQ(opened->error(), kWrong);
}

TEST_F(Envelope, OpenFallsBackToTheBackupOnlyWhenTheFileIsUnreadable) {
  auto missing = vault::open(file, kPassword);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Die gespeicherte Datei konnte nicht gelesen werden.");

  vault::Data data;
  data.ai_disabled = true;
  ASSERT_TRUE(vault::save(file, data, kPassword));
  // Leaves only the backup, the state in which the main file cannot be read at all.
  fs::rename(file, bak);
  EXPECT_EQ(vault::open(file, kPassword).value(), data);

  const std::string intact = read_file(bak);
  // Half of the text ends inside the ciphertext, before its closing quote. The backup next to it
  // is intact, but a file that can be read is judged by itself, so damage is reported and an older
  // record does not quietly take its place.
  write_file(file, intact.substr(0, intact.size() / 2));
  auto cut = vault::open(file, kPassword);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error(), kDamaged);
}

TEST_F(Envelope, KeyDerivationFailuresHaveTheirSentences) {
  vault::testing::set_failure(Fail::derive_key);
  auto sealed = vault::save(file, vault::Data{}, kPassword);
  ASSERT_FALSE(sealed);
  EXPECT_EQ(sealed.error(), "Verschlüsselung fehlgeschlagen.");
  // The key is derived before anything is written, so the failure leaves no file, not even a
  // temporary one.
  EXPECT_TRUE(fs::is_empty(dir.path()));

  // An injected failure is used up once it has struck: this save works without a reset, and the
  // failure is set again for the open.
  ASSERT_TRUE(vault::save(file, vault::Data{}, kPassword));
  vault::testing::set_failure(Fail::derive_key);
  auto opened = vault::open(file, kPassword);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "Entsperren fehlgeschlagen.");
}

TEST_F(Envelope, SaveAnswersTheSentenceOfTheDurableWrite) {
  ASSERT_TRUE(vault::save(file, vault::Data{}, kPassword));
  const std::string before = read_file(file);
  // Needs the first save, because only an existing file is moved to the backup.
  vault::testing::set_failure(Fail::move_to_backup);
  auto r = vault::save(file, vault::Data{}, kPassword);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Datei konnte nicht gesichert werden.");
  // Equal bytes show that the old file is still there; a second save of the same record would have
  // written another salt.
  EXPECT_EQ(read_file(file), before);
}

// Damaged files of every kind: each open answers one of its sentences, never a crash, and the
// file stays as it was. Cuts and flips in the JSON structure fail before any key derivation;
// flips inside the values are sampled because each costs one derivation.
TEST_F(Envelope, AFileOpenedInPiecesTellsATagThatDoesNotVerifyByItsKind) {
  ASSERT_TRUE(vault::save(file, vault::Data{}, kPassword));
  const std::string good = read_file(file);
  // The fifth character of the ciphertext, past the key and its opening quote.
  const std::size_t at = good.find("\"ciphertext\":\"") + std::strlen("\"ciphertext\":\"") + 4;
  std::string changed = good;  // another base64 character: still well formed, the tag no longer verifies
  changed[at] = changed[at] == 'A' ? 'B' : 'A';
  std::string cut = good;  // a ciphertext whose length is no multiple of four
  cut.erase(at, 1);
  struct Case {
    const char* what;
    std::string text;
    const char* password;
    core::Kind kind;
    const char* sentence;
  } cases[] = {
      {"another password", good, "Falsch12345", core::Kind::wrong_key, kWrong},
      {"a changed ciphertext", changed, kPassword, core::Kind::wrong_key, kWrong},
      {"a cut ciphertext", cut, kPassword, core::Kind::other, kInvalid},
  };
  for (const Case& c : cases)
    for (const auto check : {vault::SealedFile::Check::first, vault::SealedFile::Check::at_end}) {
      SCOPED_TRACE(c.what);
      write_file(file, c.text);
      auto sealed = vault::SealedFile::open(file, c.password, check);
      // The failure comes from the open or from a later read, depending on when the tag is
      // checked. Both ways are gathered here, so that one comparison covers kind and sentence; if
      // nothing failed, the value stays empty and the ASSERT stops the test.
      std::optional<core::Failure> failure;
      if (!sealed) {
        failure = sealed.error();
      } else {
        std::string buffer(1000, '\0');
        std::optional<std::size_t> got;
        while ((got = sealed->read(buffer.data(), buffer.size())) && *got > 0) {
        }
        if (!got) failure = sealed->failure();
      }
      ASSERT_TRUE(failure);
      EXPECT_EQ(*failure, (core::Failure{c.kind, c.sentence}));
    }
}

TEST_F(Envelope, TruncatedAndBitFlippedEnvelopesAreRefused) {
  ASSERT_TRUE(vault::save(file, vault::Data{}, kPassword));
  const std::string good = read_file(file);
  const std::set<std::string> sentences = {kDamaged, kUnknownVersion, kInvalid, kWrong};
  // The ASSERT inside leaves only this lambda, so the loops go on with the next text.
  auto expect_refused = [&](const std::string& text) {
    write_file(file, text);
    auto r = vault::open(file, kPassword);
    ASSERT_FALSE(r) << text;
    EXPECT_TRUE(sentences.count(r.error())) << r.error();
    EXPECT_EQ(read_file(file), text);
  };
  // Starts with the empty file and ends one character before the full text. Since the closing
  // brace is the last character, no cut is a complete object.
  for (std::size_t length = 0; length < good.size(); ++length) expect_refused(good.substr(0, length));

  // Bytes inside the three base64 values, found by their quotes.
  std::vector<bool> in_value(good.size(), false);
  for (const char* key : {"\"salt\":\"", "\"nonce\":\"", "\"ciphertext\":\""}) {
    std::size_t start = good.find(key) + std::strlen(key);
    for (std::size_t i = start; good[i] != '"'; ++i) in_value[i] = true;
  }
  std::size_t value_flips = 0;
  for (std::size_t i = 0; i < good.size(); ++i) {
    // Structure bytes are tried with all eight bits. In the values only each eleventh byte is, and
    // with the one bit i % 8: byte 22 with bit 6, byte 33 with bit 1.
    if (in_value[i] && i % 11 != 0) continue;
    for (int bit = 0; bit < 8; ++bit) {
      if (in_value[i] && bit != static_cast<int>(i % 8)) continue;
      std::string flipped = good;
      flipped[i] = static_cast<char>(flipped[i] ^ (1 << bit));
      SCOPED_TRACE(testing::Message() << "byte " << i << " bit " << bit);
      expect_refused(flipped);
      value_flips += in_value[i];
    }
  }
  // Guards the sampling itself. The values lie at 21 to 44, 56 to 71 and 88 to 631, which gives 3
  // + 1 + 50 = 54 flips; a mistake in finding them would make the loop pass without testing the
  // values.
  EXPECT_GE(value_flips, 40u);
}

// An independent implementation (Debian's python3-argon2 and python3-cryptography) opens our
// file and writes one that we open.
class Interop : public Envelope {
 protected:
  // Returns what the command printed and keeps its wait status, which is 0 only after a normal
  // exit with code 0. Callers check that status before they rely on the output.
  static std::string run(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return out;
    char chunk[4096];
    std::size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) out.append(chunk, n);
    status_ = ::pclose(pipe);
    return out;
  }
  static std::string script() { return std::string("'") + QV_SOURCE_DIR + "/tests/vault/envelope_interop.py'"; }
  static inline int status_ = -1;
};

TEST_F(Interop, SecondImplementationOpensOurVault) {
  const std::string password = "Passwort123";
  ASSERT_TRUE(vault::save(file, vault::Data{}, password));
  // The password travels as hex, so no byte of it needs quoting in the shell; the paths are in
  // single quotes.
  std::string plain = run("/usr/bin/python3 " + script() + " open '" + file.string() + "' " + hex(password));
  ASSERT_EQ(status_, 0);
  EXPECT_EQ(plain, kEmptyRecord);
}

TEST_F(Interop, WeOpenTheSecondImplementationsVault) {
  const std::string password = "\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4";
  vault::Data data;
  data.ai_disabled = true;
  // The final "e" is a separate literal, as it would otherwise be read as a further digit of \x9F.
  data.managed_ai_examples = {"Viele Gr\xC3\xBC\xC3\x9F" "e"};
  data.incoming_cursors["mailbox-x"] = vault::Cursor{7, 42};
  write_file(dir / "plain", vault::to_json_text(data).view());
  run("/usr/bin/python3 " + script() + " seal " + hex(password) + " '" + (dir / "plain").string() + "' '" +
      file.string() + "'");
  ASSERT_EQ(status_, 0);
  auto opened = vault::open(file, password);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(*opened, data);
  // Shows that a file from the other implementation also refuses a wrong password with the usual
  // sentence, not just that the right one opens it.
  auto wrong = vault::open(file, "Passwort123");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), kWrong);
}

}  // namespace
