/*
 * Moves each account's new mail from the inbox into analysis and search, one step at a time. A
 * step polls the open analyses, then, once the interval has run out, looks for UIDs above the
 * stored cursor and takes each mail found through fetch, analysis start and semantic queue. The
 * cursor ties this together: it is saved per mail in ascending order, and a mail to be tried later
 * ends the step before a higher UID is saved. Due times live in the Monitor, used under the
 * monitors lock, which the whole step holds; the vault and mail locks are held for short blocks.
 */
#include "mail/incoming.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <string>
#include <utility>

#include "core/json.hpp"
#include "state/vault_changes.hpp"
#include "state/core_state.hpp"
#include "core/mailbox_key.hpp"
#include "state/preferences.hpp"
#include "core/text.hpp"
#include "mail/executor.hpp"
#include "mail/imap.hpp"
#include "mail/message.hpp"
#include "mail/token_refresh.hpp"
#include "records/mail_request.hpp"
#include "vault/envelope.hpp"

namespace incoming {

namespace {

using core::json::Value;
using nlohmann::json;

std::int64_t steady_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

std::int64_t now(const Services& services) { return services.now_ms ? services.now_ms() : steady_ms(); }

using core::json::member;

// A missing member or one of another kind gives "", since nlohmann's get<std::string> would throw
// on a value that is no text.
std::string text_member(const json& object, const char* key) {
  const json* found = member(object, key);
  return found && found->is_string() ? found->get<std::string>() : std::string();
}


}  // namespace

Next after_fetch_failure(const core::Failure& failure) {
  switch (failure.kind) {
    // The message stays gone, too big or unreadable on a later try, so it is passed over like
    // one that cannot be analysed; one the memory cannot hold would hold the cursor back on
    // every later check.
    case core::Kind::gone:
    case core::Kind::refused:
    case core::Kind::no_memory: return Next::pass_over;
    default: return Next::try_later;
  }
}

// gone and no_memory, passed over after a fetch, fall to the default here and leave the mail
// before the cursor.
Next after_start_failure(const core::Failure& failure) {
  switch (failure.kind) {
    case core::Kind::refused: return Next::pass_over;
    case core::Kind::store_full: return Next::pass_over_to_the_index;
    default: return Next::try_later;
  }
}

core::Result<CheckResult> check_new_uids(net::imap::Session& session, std::string_view folder,
                                         const std::optional<vault::Cursor>& cursor) {
  auto examined = session.examine(folder);
  if (!examined) return core::fail(kExamineFailed);
  if (!examined->uid_validity) return core::fail(kNoValidity);
  if (!examined->uid_next) return core::fail(kNoUidNext);
  CheckResult result;
  result.validity = *examined->uid_validity;
  // UIDNEXT 101 gives 100, the highest UID that can have been assigned so far; 0 stays 0, as 0 - 1
  // would wrap to 4294967295.
  result.last = *examined->uid_next == 0 ? 0 : *examined->uid_next - 1;
  // UIDs can be compared only within one UIDVALIDITY; a cursor of another one says nothing about
  // what is new here.
  if (!cursor || cursor->validity != result.validity) {
    result.reset = true;
    return result;
  }
  // Saves the search when nothing can be above the cursor, and keeps the + 1 below from wrapping,
  // since the cursor is then less than last.
  if (cursor->uid >= result.last) return result;

  // "n:*" also names the highest message when every UID is below n, hence the filter.
  auto found = session.uid_search("UID " + std::to_string(cursor->uid + 1) + ":* UNDELETED");
  if (!found) return core::fail(kSearchFailed);
  std::vector<std::uint32_t> uids;
  for (std::uint32_t uid : *found)
    if (uid > cursor->uid) uids.push_back(uid);
  // std::unique drops equal neighbours only, so the sort comes first; it also makes the cut below
  // keep the lowest UIDs. With cursor 10 and 13, 11, 12 found, 11 and 12 are returned, and 13 is
  // found again once the cursor stands at 12.
  std::sort(uids.begin(), uids.end());
  uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
  if (uids.size() > kMaxNewUids) uids.resize(kMaxNewUids);
  result.uids = std::move(uids);
  return result;
}

std::vector<norvash::Job> open_jobs(const std::vector<norvash::Job>& jobs, std::string_view mailbox_key,
                                    bool classify_mail) {
  std::vector<norvash::Job> open;
  for (const norvash::Job& job : jobs) {
    // A full list is enough for process_new_mail to hold back the inbox check; jobs past the cap
    // get their poll once earlier ones are no longer open.
    if (open.size() >= kMaxOpenJobs) break;
    if (!job.automatic || job.account_id != mailbox_key || !job.analysis) continue;
    const std::string_view status = norvash::analysis_status(job.analysis);
    if (status == "queued" || status == "running" || (classify_mail && status == "completed" && norvash::kind_open(job)))
      open.push_back(job);
  }
  return open;
}

std::vector<std::string> recipient_addresses(const Value& to) {
  std::vector<std::string> addresses;
  if (!to->is_array()) return addresses;
  for (const json& element : to.get()) {
    const json* address = member(element, "address");
    if (address && address->is_string()) addresses.push_back(address->get<std::string>());
  }
  return addresses;
}

// Members missing from the record become empty texts instead of errors; process_new_mail then
// passes over a mail whose text is empty.
norvash::MailInput analysis_input(const Value& message, std::string_view message_id, std::string_view account_email) {
  const json& record = message.get();
  const json* to = member(record, "to");
  const json* from = member(record, "from");
  norvash::MailInput input;
  input.automatic = true;
  input.exclude_from_knowledge = true;
  input.source_folder = std::string(kInbox);
  input.source_id = std::string(message_id);
  input.expected_email = std::string(account_email);
  input.stable_id = text_member(record, "stableId");
  input.subject = text_member(record, "subject");
  input.from = from ? text_member(*from, "address") : std::string();
  if (to) input.to = recipient_addresses(Value(*to));
  input.received_at = text_member(record, "date");
  input.text = text_member(record, "body");
  return input;
}

// -1 stands for an unusable answer and ends as the minimum, as does a negative number: 45 gives
// 45, 0 gives 2, 500 gives 60, 3.0 gives 3, and 2.5 or a text gives 2.
std::int64_t retry_seconds(const Value& poll_answer) {
  const json* after = member(poll_answer.get(), "retryAfter");
  std::int64_t seconds = -1;
  // Asked first because is_number_integer is true for unsigned values too; the limit is applied
  // before the cast, where a value above the int64 range would turn negative.
  if (after && after->is_number_unsigned()) {
    seconds = static_cast<std::int64_t>(std::min<std::uint64_t>(after->get<std::uint64_t>(), kMaxRetrySeconds));
  } else if (after && after->is_number_integer()) {
    seconds = std::min<std::int64_t>(after->get<std::int64_t>(), kMaxRetrySeconds);
  } else if (after && after->is_number_float()) {
    const double given = after->get<double>();
    if (std::isfinite(given) && given >= 0 && given == std::floor(given))
      seconds = static_cast<std::int64_t>(std::min<double>(given, kMaxRetrySeconds));
  }
  if (seconds < 0) return kMinRetrySeconds;
  return std::clamp(seconds, kMinRetrySeconds, kMaxRetrySeconds);
}

core::Status process_new_mail(const core_state::AppState& state, const Services& services) {
  // Only one monitor step at a time; a step that finds the map taken does nothing.
  auto monitors = state.monitors.try_lock();
  if (!monitors) return core::ok();

  if (auto enabled = core_api::require_ai(state); !enabled) return enabled;
  auto account = state.account();
  if (!account) return core::fail(account.error());
  const std::string key = core_state::mailbox_key(account->email);
  // The reference into the map is used under the monitors lock, held until the function returns. A
  // new Monitor is due at once, as its next_check_ms is the present time.
  std::shared_ptr<Monitor>& slot = (**monitors)[key];
  if (!slot) slot = std::make_shared<Monitor>(Monitor{now(services)});
  Monitor& monitor = *slot;

  std::optional<bool> classify_mail;  // absent: the assistant is not set up or summarises nothing
  std::optional<vault::Cursor> cursor;
  std::vector<norvash::Job> open;  // copied alone: the whole list can be large
  {
    // The vault is locked for this copy alone, so the polls and the mail traffic below do not run
    // under this lock.
    auto unlocked = state.vault.lock();
    if (!unlocked || !**unlocked) return core::fail(vault::kVaultBusy);
    const vault::Data& data = (**unlocked)->data;
    if (data.norvash && data.norvash->automatic_summaries) classify_mail = data.norvash->classify_mail;
    if (auto stored = data.incoming_cursors.find(key); stored != data.incoming_cursors.end())
      cursor = stored->second;
    if (classify_mail) open = open_jobs(data.norvash_jobs, key, *classify_mail);
  }
  if (!classify_mail) return core::ok();

  // Polling comes before the interval tests, so open analyses move on even with checks switched
  // off (poll_seconds 0) or not yet due.
  for (const norvash::Job& job : open) {
    const std::string& job_key = job.fingerprint;
    if (job_key.empty()) continue;
    if (auto retry = monitor.retry_ms.find(job_key); retry != monitor.retry_ms.end() && retry->second > now(services))
      continue;
    auto polled = services.poll_job ? services.poll_job(job_key, state)
                                    : core::Result<Value>(core::fail(std::string()));
    // The clock is read after the poll, so the wait counts from the answer: retryAfter 5 puts the
    // next poll 5000 ms later, a failed poll 60000 ms.
    monitor.retry_ms[job_key] = now(services) + (polled ? retry_seconds(*polled) * 1000 : kPollRetryMs);
  }

  auto prefs = preferences::load(state);
  if (!prefs) return core::fail(prefs.error());
  if (prefs->poll_seconds == 0) return core::ok();
  if (now(services) < monitor.next_check_ms) return core::ok();
  // Counts the jobs copied before the polls: one that finished just now still holds the check back
  // until the next step.
  if (open.size() >= kMaxOpenJobs) return core::ok();

  // Offered intervals are at most an hour; a hand-edited file must not overflow the clock.
  const std::int64_t interval_ms =
      static_cast<std::int64_t>(std::min<std::uint64_t>(prefs->poll_seconds, 86'400)) * 1000;
  // Set before the check starts, so a check that finds nothing leaves a full interval. An interval
  // of 300 s gives 300000 ms, which back_off keeps, while 30 s is raised by it to 60000 ms.
  monitor.next_check_ms = now(services) + interval_ms;
  // A failure after the check started waits at least a minute, so an unreachable server or
  // service is not asked again on every step.
  auto back_off = [&] { monitor.next_check_ms = now(services) + std::max(interval_ms, kMinBackoffMs); };
  auto failed = [&](std::string sentence) -> core::Status {
    back_off();
    return core::fail(std::move(sentence));
  };

  core::Result<CheckResult> checked = core::fail(std::string());
  {
    auto held = state.mail_lock.lock();
    if (!held) return failed(kMailBusy);
    auto current = outlook_auth::refresh(state);
    if (!current) return failed(current.error());
    checked = mail::check_inbox(*current, cursor);
  }
  if (!checked) return failed(checked.error());

  const std::uint32_t validity = checked->validity;
  // The mail already in the inbox is never handed on: a first check, or one after the
  // UIDVALIDITY changed, starts from the inbox's current end.
  if (checked->reset) {
    auto saved = core_api::save_incoming_cursor(state, key, validity, checked->last);
    if (!saved) back_off();
    return saved;
  }
  if (checked->uids.empty()) return core::ok();
  // At most kMaxNewUids mails are taken per check, so the next one is due after 2 s instead of the
  // interval, to work off a longer queue; back_off overwrites this on failure.
  monitor.next_check_ms = now(services) + kRecheckMs;

  const std::filesystem::path mail_dir = state.data_dir / "mail" / key;
  // Saved after each mail rather than once at the end, so a step that stops at the second mail
  // does not hand on the first again.
  auto handled = [&](std::uint32_t uid) -> core::Status {
    auto saved = core_api::save_incoming_cursor(state, key, validity, uid);
    if (!saved) back_off();
    return saved;
  };

  // Ascending order matters: the cursor is one number, so saving 12 while 11 waits would lose 11.
  // That is why try_later returns and does not continue.
  for (std::uint32_t uid : checked->uids) {
    const std::string id = mail::message_id(validity, uid);
    std::string email;
    core::Failing<Value> fetched = core::fail(std::string());
    {
      // The lock is taken anew for each mail and was free in between, so the account is read and
      // compared again; mail of another account must not be counted against this key's cursor.
      auto held = state.mail_lock.lock();
      if (!held) return failed(kMailBusy);
      auto current = outlook_auth::refresh(state);
      if (!current) return failed(current.error());
      if (core_state::mailbox_key(current->email) != key) return failed(kAccountChanged);
      email = current->email;
      const Value payload = mail_records::to_value(mail_records::GetRequest{std::string(kInbox), id});
      fetched = mail::request_with_kind(*current, "get", payload, mail_dir);
    }
    if (!fetched) {
      if (after_fetch_failure(fetched.error()) == Next::try_later) {
        back_off();
        return core::ok();
      }
      if (auto saved = handled(uid); !saved) return saved;
      continue;
    }

    const norvash::MailInput input = analysis_input(*fetched, id, email);
    // Such a mail skips the semantic queue as well as the analysis.
    if (core::trim_white_space(input.text).empty() || core::count_code_points(input.text) > kMaxBodyChars) {
      if (auto saved = handled(uid); !saved) return saved;
      continue;
    }

    auto started = services.start_analysis ? services.start_analysis(input, state)
                                           : core::Failing<Value>(core::fail(std::string()));
    const Next next = started ? Next::pass_over_to_the_index : after_start_failure(started.error());
    if (next == Next::try_later) {
      back_off();
      return core::ok();
    }
    if (next == Next::pass_over) {
      if (auto saved = handled(uid); !saved) return saved;
      continue;
    }

    // Comes before the cursor is saved: the other way round, a step ending in between would leave
    // the mail out of the index. The answer is ignored, so a failed enqueue does not hold the
    // cursor back.
    if (services.enqueue_semantic) {
      const Value task(
          json{{"email", email}, {"folder", std::string(kInbox)}, {"id", id}, {"stable_id", input.stable_id}});
      (void)services.enqueue_semantic(state, task);
    }
    if (auto saved = handled(uid); !saved) return saved;
  }
  return core::ok();
}

void run_monitors(const core_state::AppState& state, const Services& services) {
  for (const core_state::AppState& account : state.account_states()) (void)process_new_mail(account, services);
}

}  // namespace incoming

namespace mail {

core::Result<incoming::CheckResult> check_folder(const AccountConfig& account, std::string_view folder,
                                                 const std::optional<vault::Cursor>& cursor) {
  auto session = connect_imap(account);
  if (!session) return core::fail(session.error());
  // A failed check travels in result instead of returning early, so LOGOUT is sent after it too.
  auto result = incoming::check_new_uids(*session, folder, cursor);
  (void)session->logout();
  return result;
}

core::Result<incoming::CheckResult> check_inbox(const AccountConfig& account,
                                                const std::optional<vault::Cursor>& cursor) {
  return check_folder(account, incoming::kInbox, cursor);
}

}  // namespace mail
