#pragma once
// Sample files of the fixture writers: checked against independent readers by writers_test.cpp
// and written as the content fuzzer's seeds by calendar_bytes_seeds.cpp.
#include <string>
#include <utility>
#include <vector>

#include "support/msg_writer.hpp"
#include "support/tnef_writer.hpp"

namespace writer_samples {

// Three winmail.dat meetings: a request with two files, a tentative reply, a cancellation
// without a start and with named properties.
inline std::vector<tnef_writer::Meeting> meetings() {
  namespace tw = tnef_writer;
  std::vector<tw::Meeting> rows;
  tw::Meeting request;
  request.attachments = {tw::file_attachment("Termin.ics", "BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n"),
                         tw::file_attachment("Agenda.txt", "Punkte")};
  rows.push_back(request);
  tw::Meeting reply;
  reply.message_class = "IPM.Schedule.Meeting.Resp.Tent";
  reply.subject = "Vorbehaltlich: Besprechung";
  reply.extra = {tw::string8(0x0C1A, "Max Muster"), tw::unicode(0x5D01, "max@example.com")};
  rows.push_back(reply);
  tw::Meeting cancel;
  cancel.message_class = "IPM.Schedule.Meeting.Canceled";
  cancel.subject = "Abgesagt: Besprechung";
  cancel.start.reset();
  cancel.extra = {tw::string_named_long(tw::appointment_guid(), "Kategorie", 1),
                  tw::named_long(tw::appointment_guid(), 0x8217, 4)};
  rows.push_back(cancel);
  return rows;
}

// The content fuzzer's seeds by file name: the meetings above, a stream with a meeting embedded
// in an attachment, and two Outlook item files (a request with a calendar file and an embedded
// cancellation, and a reply).
inline std::vector<std::pair<std::string, std::string>> fuzz_seeds() {
  namespace tw = tnef_writer;
  namespace mw = msg_writer;
  std::vector<std::pair<std::string, std::string>> seeds;
  std::size_t n = 0;
  for (const auto& meeting : meetings()) seeds.emplace_back("winmail" + std::to_string(n++) + ".dat", tw::meeting_stream(meeting));
  tw::Meeting nested;
  nested.attachments = {{tw::Attribute{tw::kAttachment, tw::attAttachRendData, std::string(14, '\0'), {}},
                         tw::Attribute{tw::kAttachment, tw::attAttachment,
                                       tw::property_list({tw::object(0x3701, tw::meeting_stream(tw::Meeting()))}),
                                       {}}}};
  seeds.emplace_back("nested.dat", tw::meeting_stream(nested));
  mw::Message m = mw::meeting("IPM.Schedule.Meeting.Request", "Runde");
  mw::Attachment ics;
  ics.props = {mw::unicode(0x3707, "Termin.ics"),
               mw::binary(0x3701, "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:1\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n")};
  mw::Attachment embedded;
  embedded.props = {mw::unicode(0x3707, "Innen.msg"), mw::long_value(0x3705, 5)};
  embedded.embedded.push_back(mw::meeting("IPM.Schedule.Meeting.Canceled", "Innen"));
  m.attachments = {ics, embedded};
  seeds.emplace_back("meeting.msg", mw::write_msg(m));
  seeds.emplace_back("reply.msg", mw::write_msg(mw::meeting("IPM.Schedule.Meeting.Resp.Pos", "Zusage")));
  return seeds;
}

}  // namespace writer_samples
