// The fixture generators checked by independent readers: every sound winmail.dat is listed by
// `tnef --list` and read by `ytnefprint`; every sound .msg is opened by python3-olefile and
// listed by `gsf list` with the streams and property-stream lengths the writer meant.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <array>
#include <filesystem>
#include <cstdio>

#include "writer_samples.hpp"
#include "support/msg_writer.hpp"
#include "support/temp_dir.hpp"
#include "support/tnef_writer.hpp"

namespace {

using nlohmann::json;
namespace tw = tnef_writer;
namespace mw = msg_writer;

// Standard output of a command; `status` gets its exit status.
std::string run(const std::string& command, int& status) {
  // The command goes through the shell, and its error output is dropped so that warnings from a
  // tool cannot mix with the text the tests compare.
  FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r");
  if (pipe == nullptr) {
    status = -1;
    return {};
  }
  std::string out;
  // Output is collected in blocks of up to 4096 bytes until fread returns 0, so the pipe is
  // drained before it is closed and the command is not cut off while writing.
  std::array<char, 4096> buffer;
  while (std::size_t n = fread(buffer.data(), 1, buffer.size(), pipe)) out.append(buffer.data(), n);
  // pclose gives the wait status rather than the bare exit code: 0 still means success, but an
  // exit code of 1 arrives as 256 on Linux. Compare it with 0 only.
  status = pclose(pipe);
  return out;
}

TEST(FixtureWriters, TnefStreamsReadByTnefAndYtnef) {
  qv_test::TempDir dir;
  const std::vector<tw::Meeting> rows = writer_samples::meetings();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const tw::Meeting& meeting = rows[i];
    const auto path = dir / ("winmail" + std::to_string(i) + ".dat");
    qv_test::write_file(path, tw::meeting_stream(meeting));
    std::vector<std::string> names;
    for (const auto& attachment : meeting.attachments) {
      // The second attribute of an attachment holds its file name plus one terminating byte. The
      // tools print the name without that byte, so it is cut off here.
      names.push_back(attachment[1].data.substr(0, attachment[1].data.size() - 1));
    }

    int status = 0;
    std::string listed = run("/usr/bin/tnef --list -f " + path.string(), status);
    EXPECT_EQ(status, 0) << i;
    // One line per attachment: "title<TAB>|<TAB>file name".
    std::string expected_list;
    // Title and file name are the same in these samples, so Termin.ics is expected on both sides
    // of the bar. A meeting without attachments expects an empty listing.
    for (const auto& name : names) expected_list += name + "\t|\t" + name + "\n";
    EXPECT_EQ(listed, expected_list) << i;

    std::string printed = run("/usr/bin/ytnefprint " + path.string(), status);
    EXPECT_EQ(status, 0) << i;
    // The printed report is only searched for the values the meeting was built from, so its layout
    // may differ between tool versions.
    EXPECT_NE(printed.find(meeting.message_class), std::string::npos) << i << printed;
    EXPECT_NE(printed.find(meeting.subject), std::string::npos) << i << printed;
    for (const auto& name : names) EXPECT_NE(printed.find(name), std::string::npos) << i << name;
  }
}

TEST(FixtureWriters, MsgFilesReadByOlefileAndGsf) {
  mw::Message m = mw::meeting("IPM.Schedule.Meeting.Request", "Runde");
  mw::Attachment ics;
  ics.props = {mw::unicode(0x3707, "Termin.ics"), mw::binary(0x3701, "BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n")};
  mw::Attachment embedded;
  embedded.props = {mw::unicode(0x3707, "Innen.msg"), mw::long_value(0x3705, 5)};
  embedded.embedded.push_back(mw::meeting("IPM.Schedule.Meeting.Canceled", "Innen"));
  // Without names the embedded message should get no name mapping of its own, which the last
  // stream check below confirms. The outer message keeps its names.
  embedded.embedded.back().names.clear();
  m.attachments = {ics, embedded};

  qv_test::TempDir dir;
  const auto path = dir / "Besprechung.msg";
  qv_test::write_file(path, mw::write_msg(m));

  // The script prints one JSON object that maps each stream's full path to its size in bytes.
  // Storages are left out, so a key found there is a stream.
  const char* script =
      "import json, sys, olefile\n"
      "ole = olefile.OleFileIO(sys.argv[1])\n"
      "print(json.dumps({'/'.join(p): ole.get_size('/'.join(p)) for p in ole.listdir(streams=True, storages=False)}))\n";
  qv_test::write_file(dir / "list.py", script);
  int status = 0;
  const std::string out = run("/usr/bin/python3 " + (dir / "list.py").string() + " " + path.string(), status);
  // Stops here on failure, because json::parse would throw on empty or partial output.
  ASSERT_EQ(status, 0) << out;
  const json streams = json::parse(out);
  // Property streams: 32-byte header at the root, 24 in the embedded message, 8 in attachments.
  EXPECT_EQ(streams["__properties_version1.0"], 32 + 16 * 7);
  // Each property takes a 16-byte entry, and this attachment has two, its name and its data: 8 +
  // 32 = 40 bytes.
  EXPECT_EQ(streams["__attach_version1.0_#00000000/__properties_version1.0"], 8 + 16 * 2);
  EXPECT_EQ(streams["__attach_version1.0_#00000001/__substg1.0_3701000D/__properties_version1.0"], 24 + 16 * 7);
  // Text is stored as UTF-16 with a terminator: the ten characters of Termin.ics and the
  // terminator make 22 bytes.
  EXPECT_EQ(streams["__attach_version1.0_#00000000/__substg1.0_3707001F"], 2 * 11);
  EXPECT_EQ(streams["__nameid_version1.0/__substg1.0_00020102"], 32);  // two GUIDs
  // Five named properties with an 8-byte entry each, 40 bytes in all.
  EXPECT_EQ(streams["__nameid_version1.0/__substg1.0_00030102"], 8 * 5);
  // The subject Runde has five characters, so with its terminator it takes 12 bytes.
  EXPECT_EQ(streams["__substg1.0_0037001F"], 2 * 6);
  EXPECT_FALSE(streams.contains("__attach_version1.0_#00000001/__substg1.0_3701000D/__nameid_version1.0/"
                                "__substg1.0_00020102"));

  const std::string listed = run("/usr/bin/gsf list " + path.string(), status);
  EXPECT_EQ(status, 0);
  for (const char* name : {"__properties_version1.0", "__nameid_version1.0", "__attach_version1.0_#00000000",
                           "__attach_version1.0_#00000001"}) {
    EXPECT_NE(listed.find(name), std::string::npos) << name << "\n" << listed;
  }
}

}  // namespace
