// Saving attachments through the headless host, whose save dialog answers a fixed place.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>


#include <fstream>
#include <map>
#include <string>

#include "support/host_run.hpp"
#include "support/temp_dir.hpp"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Drives the save_attachment command from end to end through a host process. A test places JSON
// request lines in in.jsonl, run_host starts the host on that directory with a fixed dialog
// answer, and the answers by id are compared with what lies on disk. The request file must
// therefore be written before run_host is called. Ordinary requests are built as strings, while
// those around the size limit are streamed to the file. The limit counts attachment bytes, not
// request text: 30,000,000 are saved and 30,000,001 refused.
constexpr std::size_t kLimit = 30'000'000;

// Runs the host on the request file `in.jsonl` in `work`; answers by id.
std::map<std::string, json> run_host(const qv_test::TempDir& work, const std::string& dialog) {
  const auto run = qv_test::run_host_once(
      work.path(), "--data-dir '" + (work / "data").string() + "' --save-dialog '" + dialog + "'");
  // A refused command still ends with status 0, since the refusal travels in the answer's "err";
  // another status means the host itself failed.
  EXPECT_EQ(run.status, 0) << run.err;
  return qv_test::answers_by_id(run.out);
}

// The bytes text is pasted in unescaped, so a test can send something that is no byte list, such
// as a quoted string or [1.0].
std::string save_line(int id, const std::string& filename, const std::string& bytes) {
  return R"({"id":)" + std::to_string(id) + R"(,"cmd":"save_attachment","args":{"filename":)" + json(filename).dump() +
         R"(,"bytes":)" + bytes + "}}\n";
}

// A large request written straight to the request file: `count` bytes of `byte_at(i)`.
template <class ByteAt>
void write_large_request(const fs::path& file, int id, const std::string& filename, std::size_t count, ByteAt byte_at) {
  std::ofstream out(file, std::ios::binary);
  out << R"({"id":)" << id << R"(,"cmd":"save_attachment","args":{"filename":)" << json(filename).dump()
      << R"(,"bytes":[)";
  for (std::size_t i = 0; i < count; ++i) {
    if (i) out.put(',');
    // Without the cast a uint8_t would be streamed as a character, not as a number.
    out << static_cast<unsigned>(byte_at(i));
  }
  out << "]}}\n";
}

TEST(SaveAttachmentHost, SavesUnderTheSuggestedNameAndRefusesBadInput) {
  qv_test::TempDir work;
  const fs::path target = work / "target";
  fs::create_directories(target);
  // The old content is longer than the new "neu", so a missing truncation would leave a visible
  // tail.
  qv_test::write_file(target / "alt.txt", "ein deutlich längerer alter Inhalt");
  std::string every_byte = "[";
  std::string expected_every;
  for (int b = 0; b < 256; ++b) {
    every_byte += (b ? "," : "") + std::to_string(b);
    expected_every.push_back(static_cast<char>(b));
  }
  every_byte += "]";
  qv_test::write_file(work / "in.jsonl", save_line(1, "a/b/..", "[1,2,3]") + save_line(2, "mail/Bericht.txt", every_byte) +
                                             save_line(3, "leer/", "[]") + save_line(4, "alt.txt", "[110,101,117]") +
                                             save_line(5, "x1", "[1,256]") + save_line(6, "x2", "[0,-1]") +
                                             save_line(7, "x3", "[1.0]") + save_line(8, "x4", "\"AQID\"") +
                                             R"({"id":9,"cmd":"save_attachment","args":{"filename":"x5"}})" "\n");
  // With the trailing slash the suggested name is used inside the folder; the other tests name a
  // complete file.
  auto answers = run_host(work, target.string() + "/");
  ASSERT_EQ(answers.size(), 9u);
  for (const char* id : {"1", "2", "3", "4"}) EXPECT_EQ(answers[id], json({{"id", std::stoi(id)}, {"ok", nullptr}})) << id;
  EXPECT_EQ(qv_test::read_file(target / "Anhang"), "\1\2\3");
  EXPECT_EQ(qv_test::read_file(target / "Bericht.txt"), expected_every);
  EXPECT_EQ(qv_test::read_file(target / "leer"), "");
  EXPECT_EQ(qv_test::read_file(target / "alt.txt"), "neu");
  for (const char* id : {"5", "6", "7", "8", "9"}) {
    ASSERT_TRUE(answers[id]["err"].is_string()) << id;
    EXPECT_NE(answers[id]["err"].get<std::string>().find("\"bytes\""), std::string::npos) << answers[id];
  }
  for (const char* name : {"x1", "x2", "x3", "x4", "x5"}) EXPECT_FALSE(fs::exists(target / name)) << name;
}

TEST(SaveAttachmentHost, CancelAndUnusablePlacesWriteNothing) {
  qv_test::TempDir work;
  qv_test::write_file(work / "in.jsonl", save_line(1, "brief.txt", "[104,105]"));
  EXPECT_EQ(run_host(work, "cancel")["1"]["err"], "Speichern abgebrochen.");
  EXPECT_EQ(run_host(work, (work / "fehlt" / "brief.txt").string())["1"]["err"],
            "Der Speicherort konnte nicht geöffnet werden.");
  EXPECT_FALSE(fs::exists(work / "fehlt"));
  // Opening /dev/full works but writing to it fails, which reaches the write error and not the one
  // for opening.
  EXPECT_EQ(run_host(work, "/dev/full")["1"]["err"], "Der Anhang konnte nicht gespeichert werden.");
}

TEST(SaveAttachmentHost, TheLimitItselfIsWrittenIntact) {
  qv_test::TempDir work;
  // The first term repeats every 256 bytes; the second shifts it by one per 64 KiB, so swapped
  // neighbouring blocks show. Byte 0 is 0, byte 65536 is 1.
  const auto byte_at = [](std::size_t i) { return static_cast<std::uint8_t>(i * 7 + i / 65536); };
  write_large_request(work / "in.jsonl", 1, "gross.bin", kLimit, byte_at);
  auto answers = run_host(work, (work / "gespeichert.bin").string());
  EXPECT_EQ(answers["1"], json::parse(R"({"id":1,"ok":null})"));
  const std::string saved = qv_test::read_file(work / "gespeichert.bin");
  ASSERT_EQ(saved.size(), kLimit);
  std::size_t wrong = 0;
  while (wrong < kLimit && static_cast<std::uint8_t>(saved[wrong]) == byte_at(wrong)) ++wrong;
  EXPECT_EQ(wrong, kLimit) << "first differing byte";
}

TEST(SaveAttachmentHost, OneByteOverTheLimitIsRefusedWithoutADialog) {
  qv_test::TempDir work;
  // Zeros are valid bytes, so the count alone causes the refusal.
  write_large_request(work / "in.jsonl", 1, "gross.bin", kLimit + 1, [](std::size_t) { return 0; });
  auto answers = run_host(work, (work / "gespeichert.bin").string());
  EXPECT_EQ(answers["1"]["err"], "Der Anhang ist zu groß.");
  EXPECT_FALSE(fs::exists(work / "gespeichert.bin"));
}

}  // namespace
