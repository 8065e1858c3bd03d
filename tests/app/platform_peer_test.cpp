// The platform commands through the headless host, with a fake opener in place of the browser.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <string>

#include "support/host_run.hpp"
#include "support/temp_dir.hpp"

namespace {

using nlohmann::json;

// Answers by id.
std::map<std::string, json> run_host(const qv_test::TempDir& work, const std::string& flags, const std::string& input) {
  const auto run = qv_test::run_host_once(work.path(), "--data-dir '" + (work / "data").string() + "' " + flags, input);
  EXPECT_EQ(run.status, 0) << run.err;
  return qv_test::answers_by_id(run.out);
}

// Everything written to the FIFO until its last writer closes it. The fake opener runs after
// the host has answered, so the read waits for it; the bound only keeps a lost child from
// hanging the test.
std::string read_fifo(int fd) {
  std::string out;
  for (;;) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, 120'000) <= 0) return out;
    char buffer[4096];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      out.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
      return out;
    }
  }
}

TEST(PlatformHost, TheOpenerGetsTheLinkExactlyAsSent) {
  qv_test::TempDir work;
  const auto fifo = work / "opened";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto opener = work / "fake-opener";
  qv_test::write_file(opener, "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > '" + fifo.string() + "'\n");
  std::filesystem::permissions(opener, std::filesystem::perms(0700));
  // Open before the host runs, so the opener's own open never waits.
  const int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fd, 0);

  const std::string input =
      R"({"id":1,"cmd":"open_external","args":{"url":"http://example.com"}})" "\n"
      R"({"id":2,"cmd":"open_external","args":{"url":"https://user@example.com"}})" "\n"
      R"({"id":3,"cmd":"open_external","args":{"url":" https://example.com"}})" "\n"
      R"({"id":4,"cmd":"qr_scan","args":{"camera":true}})" "\n"
      R"({"id":5,"cmd":"dictate"})" "\n"
      R"({"id":6,"cmd":"background_status","args":{}})" "\n"
      R"({"id":7,"cmd":"open_external","args":{"url":"https://Example.com:443/a?b"}})" "\n";
  auto answers = run_host(work, "--opener '" + opener.string() + "'", input);
  const std::string argv = read_fifo(fd);
  ::close(fd);

  ASSERT_EQ(answers.size(), 7u);
  EXPECT_EQ(answers["1"]["err"], "Nur HTTPS-Webadressen ohne Zugangsdaten sind erlaubt.");
  EXPECT_EQ(answers["2"]["err"], "Nur HTTPS-Webadressen ohne Zugangsdaten sind erlaubt.");
  EXPECT_EQ(answers["3"]["err"], "Ungültige Webadresse.");
  EXPECT_EQ(answers["4"]["err"], "Bitte den QR-Code als Bilddatei auswählen.");
  EXPECT_EQ(answers["5"]["err"], "Nutze die Spracheingabe deiner Bildschirmtastatur.");
  EXPECT_EQ(answers["6"]["ok"], json::parse(R"({"android":false,"supported":false})"));
  EXPECT_EQ(answers["7"]["ok"], json::parse(R"({"opened":true})"));
  // One argument, not the parser's "https://example.com/a?b".
  EXPECT_EQ(argv, "1\nhttps://Example.com:443/a?b\n");
}

TEST(PlatformHost, AnOpenerThatCannotStartIsReported) {
  qv_test::TempDir work;
  auto answers = run_host(work, "--opener '" + (work / "missing").string() + "'",
                          R"({"id":1,"cmd":"open_external","args":{"url":"https://example.com/"}})" "\n");
  EXPECT_EQ(answers["1"]["err"], "Browser konnte nicht geöffnet werden.");
}

}  // namespace
