// The calendar scan's cost: (1) mail::message_to_json in full form on a 20 MB mail with 30
// attachments and no calendar content, with the scan and with it switched off; (2) reading a
// 7.9 MB .msg with 256 attachments, against libgsf alone opening it and reading every stream.
// Medians of R runs each: bench_invitations [--runs R]
#include <gsf/gsf-infile-msole.h>
#include <gsf/gsf-infile.h>
#include <gsf/gsf-input-memory.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "invitations/inspect.hpp"
#include "mail/mail_builder.hpp"
#include "invitations/outlook_calendar.hpp"
#include "mail/message.hpp"
#include "support/msg_writer.hpp"

namespace {

// Sorts the timings and takes the one at index size / 2: the fifth smallest of 9, and with an even
// count such as 8 the upper of the two middle values, not their mean. `runs` must be at least 1,
// since an empty vector has no element to return.
double median_ms(int runs, const std::function<void()>& body) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    body();
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// Keeps the low eight bits of one generator draw per byte, so the length asked for here also
// shifts what later callers get from the same generator.
std::string random_bytes(std::mt19937& random, std::size_t n) {
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(random());
  return out;
}

std::string ordinary_mail(std::mt19937& random) {
  std::vector<std::string> parts = {inv_test::leaf("Content-Type: text/plain; charset=utf-8\r\n",
                                                   "Hallo,\r\nanbei die Unterlagen.\r\nGruß\r\n")};
  for (int i = 0; i < 30; ++i) {
    const std::size_t size = 500'000;  // 30 x 500 kB, about 20 MB once base64-encoded
    if (i % 3 == 0) {
      parts.push_back(inv_test::attachment("image/jpeg", "bild" + std::to_string(i) + ".jpg", random_bytes(random, size)));
    } else if (i % 3 == 1) {
      parts.push_back(inv_test::attachment("application/octet-stream", "daten" + std::to_string(i) + ".bin",
                                           random_bytes(random, size)));
    } else {
      // The ZIP local-header signature goes in front, so the part begins like an archive although
      // the rest is random.
      parts.push_back(inv_test::attachment("application/zip", "archiv" + std::to_string(i) + ".zip",
                                           "PK\x03\x04" + random_bytes(random, size)));
    }
  }
  return inv_test::message(inv_test::multipart(parts));
}

std::string big_msg(std::mt19937& random) {
  msg_writer::Message m = msg_writer::meeting("IPM.Schedule.Meeting.Request", "Viele Anhänge");
  for (int i = 0; i < 256; ++i) {
    msg_writer::Attachment a;
    a.props = {msg_writer::unicode(0x3707, "anhang" + std::to_string(i) + ".bin"),
               msg_writer::binary(0x3701, random_bytes(random, 30'000))};
    m.attachments.push_back(a);
  }
  return msg_writer::write_msg(m);
}

// Walks the storage depth-first. libgsf reports -1 children for an entry that can't have any,
// which is what tells a stream from a storage here; an empty storage reports 0 and is still
// recursed into.
void read_every_stream(GsfInfile* storage) {
  const int count = gsf_infile_num_children(storage);
  for (int i = 0; i < count; ++i) {
    GsfInput* child = gsf_infile_child_by_index(storage, i);
    if (child == nullptr) continue;
    if (GSF_IS_INFILE(child) && gsf_infile_num_children(GSF_INFILE(child)) >= 0) {
      read_every_stream(GSF_INFILE(child));
    } else {
      // A fresh buffer for each stream, filled by copy, so allocating and copying count towards
      // the libgsf time.
      std::string bytes(static_cast<std::size_t>(gsf_input_size(child)), '\0');
      if (!bytes.empty()) gsf_input_read(child, bytes.size(), reinterpret_cast<guint8*>(bytes.data()));
    }
    // The child lookup handed over a reference; it is released only after the recursion or read
    // has finished with it.
    g_object_unref(child);
  }
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 9;
  bool msg_only = false;  // --msg-only: the Outlook part alone (for a profiler)
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) runs = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--msg-only") == 0) msg_only = true;
  }
  // The fixed seed repeats the same input on every run. With --msg-only the mail draws nothing
  // first, so the attachments get other bytes than in a full run, at the same sizes.
  std::mt19937 random(42);
  if (!msg_only) {
  const std::string raw = ordinary_mail(random);
  auto record = [&] { (void)mail::message_to_json(raw, "1:1", "INBOX", false, false, true); };
  // One untimed call first, so that first-use costs don't fall on the series measured first.
  record();
  invitations::testing::set_scan_enabled(true);
  const double with_scan = median_ms(runs, record);
  invitations::testing::set_scan_enabled(false);
  const double without_scan = median_ms(runs, record);
  // The switch outlives the calls it was set for, so it is turned on again before the Outlook part
  // runs.
  invitations::testing::set_scan_enabled(true);
  std::printf("message record, %.1f MB mail, 30 attachments: with scan %.1f ms, without %.1f ms, ratio %.3f\n",
              raw.size() / 1e6, with_scan, without_scan, with_scan / without_scan);
  }

  const std::string msg = big_msg(random);
  auto ours = [&] {
    // A new state for each run, so nothing gathered in one run carries into the next.
    invitations::ScanState state;
    outlook_calendar::read_msg(state, msg, "Mailinhalt", 1);
  };
  auto gsf_alone = [&] {
    // FALSE leaves the bytes owned by `msg`, which must outlive the input.
    GsfInput* input = gsf_input_memory_new(reinterpret_cast<const guint8*>(msg.data()), msg.size(), FALSE);
    GsfInfile* file = gsf_infile_msole_new(input, nullptr);
    if (file != nullptr) {
      read_every_stream(file);
      g_object_unref(file);
    }
    g_object_unref(input);
  };
  ours();
  const double read_ms = median_ms(runs, ours);
  const double gsf_ms = median_ms(runs, gsf_alone);
  std::printf("read_msg, %.1f MB, 256 attachments: %.1f ms; libgsf reading every stream %.1f ms; ratio %.3f\n",
              msg.size() / 1e6, read_ms, gsf_ms, read_ms / gsf_ms);
  return 0;
}
