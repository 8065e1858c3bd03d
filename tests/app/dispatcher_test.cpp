/*
 * Sends commands through the dispatcher as the page's shell would and checks the one answer each
 * gets. Most tests swap bodies in the application's command table for small recorders, which show
 * the arguments that arrive, the thread and order they run in, and what becomes of a throw. The
 * kind of a command decides its road: quick ones share a single thread in order, jobs go to the
 * pool, and tasks run beside both. Names and arguments are checked before a body is entered, so a
 * refused call leaves its recorder untouched.
 */
#include "app/dispatcher.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "dispatch_support.hpp"
#include "support/sample_account.hpp"
#include "support/temp_dir.hpp"

namespace {

using app::Answer;
using app::Args;
using app::Command;
using app::Dispatcher;
using app::Kind;
using app::Reply;
using core_state::AppState;
using nlohmann::json;
using qv_test::answer_of;
using qv_test::call;


// An error reply is plain text, not JSON, so it is reported and a null value returned instead of
// being parsed.
json ok_json(const Reply& reply) {
  EXPECT_TRUE(reply.ok) << reply.json;
  return reply.ok ? json::parse(reply.json) : json();
}

// The application's table with some bodies replaced.
app::Table table_with(std::map<std::string_view, app::Body> bodies) {
  // Only the body changes: the replaced command keeps its kind, its argument checks and its
  // interruption sentence. The tests therefore pick a name for its kind, such as app_request for a
  // job or account_select for a quick command. Each name must be in the table, because the result
  // of find is used directly.
  app::Table table = app::command_table();
  for (auto& [name, body] : bodies) table.find(name)->body = std::move(body);
  return table;
}

// The state starts locked and without an account. `dir` is declared first because the state is
// built from its path.
class DispatcherTest : public ::testing::Test {
 protected:
  qv_test::TempDir dir;
  AppState state{dir.path()};
};

// Pins the size of the table and its split by kind, 11 + 1 + 27 + 11 = 50, so adding a command or
// changing a kind has to be done here too.
TEST_F(DispatcherTest, TableHoldsFiftyCommandsOfTheirKinds) {
  const app::Table table = app::command_table();
  std::map<Kind, int> kinds;
  for (const Command& command : table.commands()) {
    ++kinds[command.kind];
    EXPECT_TRUE(command.body) << command.name;
    // Finding a name must lead back to the same entry; a second entry of that name would be found
    // at the address of the other one.
    EXPECT_EQ(table.find(command.name), &command) << "twice: " << command.name;
    if (command.kind == Kind::Job) {
      // A lost job is answered with this sentence, so each job needs one. The other kinds must not
      // carry a text they would not use.
      EXPECT_FALSE(command.interrupted.empty()) << command.name;
      EXPECT_TRUE(command.interrupted.ends_with(".")) << command.name;
    } else {
      EXPECT_TRUE(command.interrupted.empty()) << command.name;
    }
  }
  EXPECT_EQ(table.commands().size(), 50u);
  EXPECT_EQ(kinds[Kind::Quick], 11);
  EXPECT_EQ(kinds[Kind::Autostart], 1);
  EXPECT_EQ(kinds[Kind::Job], 27);
  EXPECT_EQ(kinds[Kind::Task], 11);
}

TEST_F(DispatcherTest, AutostartIsNeverSupported) {
  Dispatcher dispatcher(state);
  // An empty text counts as no arguments, null as a missing value, and an unknown key is ignored.
  // Asking to switch it on changes nothing in the answer.
  for (const char* args : {"{}", "", R"({"enabled":null})", R"({"enabled":true})", R"({"enabled":false})",
                           R"({"other":"x"})"}) {
    EXPECT_EQ(ok_json(answer_of(dispatcher, "autostart", args)), json::parse(R"({"enabled":false,"supported":false})"))
        << args;
  }
  // The loop compares parsed values; this check fixes the exact text, member order included.
  EXPECT_EQ(answer_of(dispatcher, "autostart", "{}").json, R"({"enabled":false,"supported":false})");
  // Although the value has no effect, its type is still checked, and the error names both the
  // command and the key.
  for (const char* args : {R"({"enabled":"ja"})", R"({"enabled":1})", R"({"enabled":{}})"}) {
    const Reply reply = answer_of(dispatcher, "autostart", args);
    EXPECT_FALSE(reply.ok) << args;
    EXPECT_NE(reply.json.find("autostart"), std::string::npos) << reply.json;
    EXPECT_NE(reply.json.find("enabled"), std::string::npos) << reply.json;
  }
}

TEST_F(DispatcherTest, NamesMatchExactly) {
  Dispatcher dispatcher(state);
  // The name with the zero byte needs its length given: 14 letters, the zero and the x make 16.
  // Without it the string would end at the zero and be the valid name.
  for (const std::string& name : std::vector<std::string>{"Account_status", "account_status ", " account_status", "ACCOUNT_STATUS", "",
                           "account_statu", std::string("account_status\0x", 16), "app_request\n"}) {
    const Reply reply = answer_of(dispatcher, name, "{}");
    EXPECT_FALSE(reply.ok) << name;
    EXPECT_NE(reply.json.find("not found"), std::string::npos) << reply.json;
  }
  EXPECT_EQ(answer_of(dispatcher, "Account_status").json, R"(command "Account_status" not found)");
  // A huge or unprintable name is not echoed back.
  const Reply huge = answer_of(dispatcher, std::string(1 << 20, 'a'));
  // The name has 1,048,576 letters, yet the whole reply has to stay under 100 bytes.
  EXPECT_FALSE(huge.ok);
  EXPECT_LT(huge.json.size(), 100u);
  // The right spelling works on the same dispatcher, so the refusals above come from the names
  // alone.
  EXPECT_TRUE(answer_of(dispatcher, "account_status").ok);
}

// The argument kinds, on a command that records whether its body ran.
TEST_F(DispatcherTest, ArgumentKinds) {
  // The body runs on another thread than the test, hence the atomic counter and the lock around
  // `seen`.
  std::atomic<int> ran = 0;
  std::mutex mutex;
  std::string seen;
  app::Body record = [&](AppState, Args args) -> Answer {
    // Counted before the first argument is read. A refused case that leaves `ran` at 0 was
    // therefore stopped before the body and not by one of its reads.
    ++ran;
    std::lock_guard lock(mutex);
    seen = json{{"accountId", args.optional_text("accountId") ? json(*args.optional_text("accountId")) : json()},
                {"operation", args.text("operation")},
                {"payload", args.json("payload").get()}}
               .dump();
    return core::json::Value(json(nullptr));
  };
  Dispatcher dispatcher(state, table_with({{"mail_request", record}}), core::Pool::shared());

  struct Case {
    const char* args;
    const char* seen;  // null: refused with the shell's error naming this key
    const char* key;
  };
  // Null and a missing key are the same for the optional accountId, but payload must be present
  // even if it is null. An empty string is a value and stays one. Of a key given twice the last
  // counts, at the top and inside the payload, so the number in front of "last" does no harm.
  const Case cases[] = {
      {R"({"operation":"list","payload":null})", R"({"accountId":null,"operation":"list","payload":null})", ""},
      {R"({"accountId":null,"operation":"list","payload":{"a":1}})",
       R"({"accountId":null,"operation":"list","payload":{"a":1}})", ""},
      {R"({"accountId":"","operation":"","payload":[]})", R"({"accountId":"","operation":"","payload":[]})", ""},
      {R"({"operation":1,"operation":"last","payload":{"k":1,"k":2}})",
       R"({"accountId":null,"operation":"last","payload":{"k":2}})", ""},
      {R"({"operation":"list"})", nullptr, "payload"},
      {R"({"payload":null})", nullptr, "operation"},
      {R"({"operation":null,"payload":null})", nullptr, "operation"},
      {R"({"operation":5,"payload":null})", nullptr, "operation"},
      {R"({"accountId":5,"operation":"list","payload":null})", nullptr, "accountId"},
      {R"({"accountId":true,"operation":"list","payload":null})", nullptr, "accountId"},
      // The first failing key in reading order is the one named.
      {R"({"accountId":5})", nullptr, "accountId"},
  };
  for (const Case& c : cases) {
    // Set back for each case, so that the counts of 1 and 0 below belong to this call alone.
    ran = 0;
    const Reply reply = answer_of(dispatcher, "mail_request", c.args);
    if (c.seen) {
      EXPECT_TRUE(reply.ok) << c.args << " -> " << reply.json;
      EXPECT_EQ(ran, 1) << c.args;
      std::lock_guard lock(mutex);
      // Compared as JSON, so the order of members in the two texts does not matter.
      EXPECT_EQ(json::parse(seen), json::parse(c.seen)) << c.args;
    } else {
      EXPECT_FALSE(reply.ok) << c.args;
      EXPECT_EQ(ran, 0) << c.args;
      // The quotes around the key keep it from matching as a part of some other word in the
      // sentence.
      EXPECT_NE(reply.json.find(std::string("\"") + c.key + "\""), std::string::npos) << reply.json;
      EXPECT_NE(reply.json.find("\"mail_request\""), std::string::npos) << reply.json;
    }
  }
}

TEST_F(DispatcherTest, MalformedArgumentsAreRefused) {
  std::atomic<int> ran = 0;
  app::Body record = [&](AppState, Args) -> Answer {
    ++ran;
    return core::json::Value();
  };
  // One command needs arguments and the other runs with none. Both must refuse text that is not a
  // JSON object.
  Dispatcher dispatcher(state, table_with({{"app_request", record}, {"account_status", record}}),
                        core::Pool::shared());
  // A hundred thousand nested arrays have to come back as an ordinary refusal, both alone and
  // inside a payload.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // The list mixes broken text with valid JSON that is no object, two objects in a row, and a byte
  // that is not UTF-8.
  for (const std::string& args :
       {std::string("not json"), std::string("{\"operation\":"), std::string("[]"), std::string("\"raw bytes\""),
        std::string("5"), std::string("null"), std::string("{} {}"), std::string("{\"operation\":\"\xff\",\"payload\":1}"),
        "{\"operation\":\"x\",\"payload\":" + deep + "}", deep}) {
    for (const char* command : {"app_request", "account_status"}) {
      const Reply reply = answer_of(dispatcher, command, args);
      // Only the start of the arguments is printed, since the nested ones are 200,000 bytes long.
      EXPECT_FALSE(reply.ok) << args.substr(0, 40);
      EXPECT_NE(reply.json.find(command), std::string::npos) << reply.json;
    }
  }
  // Checked once for the whole loop: not one of the refused calls reached a body.
  EXPECT_EQ(ran, 0);
  // Large values are read as any other.
  const std::string big(3 << 20, 'x');
  EXPECT_TRUE(answer_of(dispatcher, "app_request", "{\"operation\":\"" + big + "\",\"payload\":\"" + big + "\"}").ok);
  EXPECT_EQ(ran, 1);
}

// Each recorder turns the arguments it read into a short text, so one table can cover counts, byte
// lists, flags, string lists and records.
TEST_F(DispatcherTest, OtherArgumentKinds) {
  std::string seen;
  std::mutex mutex;
  auto remember = [&](std::string text) {
    std::lock_guard lock(mutex);
    seen = std::move(text);
  };
  // Account "a" with 0 unread is recorded as "a/0".
  app::Body badge = [&](AppState, Args args) -> Answer {
    remember(args.text("accountId") + "/" + std::to_string(args.uint32("unread")));
    return core::json::Value();
  };
  // Each byte is written as a number with a comma after it, so 0, 7 and 255 give "a.txt:0,7,255,"
  // and an empty list leaves just "a.txt:".
  app::Body attachment = [&](AppState, Args args) -> Answer {
    std::string text = args.text("filename") + ":";
    for (auto byte : args.bytes("bytes")) text += std::to_string(byte) + ",";
    remember(text);
    return core::json::Value();
  };
  // A missing list and a null one both read as "none"; two examples read as "2".
  app::Body managed = [&](AppState, Args args) -> Answer {
    auto examples = args.optional_strings("examples");
    remember(std::string(args.boolean("enabled") ? "on" : "off") + "/" +
             (examples ? std::to_string(examples->size()) : "none"));
    return core::json::Value();
  };
  app::Body connect = [&](AppState, Args args) -> Answer {
    remember(args.node("config").is_object() ? "record" : "?");
    return core::json::Value();
  };
  Dispatcher dispatcher(state,
                        table_with({{"background_badge", badge},
                                    {"save_attachment", attachment},
                                    {"ai_managed_set", managed},
                                    {"account_connect", connect}}),
                        core::Pool::shared());
  struct Case {
    const char* command;
    const char* args;
    const char* seen;  // null: refused
  };
  const Case cases[] = {
      {"background_badge", R"({"accountId":"a","unread":0})", "a/0"},
      {"background_badge", R"({"accountId":"a","unread":4294967295})", "a/4294967295"},
      {"background_badge", R"({"accountId":"a","unread":4294967296})", nullptr},
      {"background_badge", R"({"accountId":"a","unread":-1})", nullptr},
      {"background_badge", R"({"accountId":"a","unread":1.0})", nullptr},
      {"background_badge", R"({"accountId":"a","unread":"1"})", nullptr},
      {"background_badge", R"({"accountId":"a"})", nullptr},
      {"save_attachment", R"({"filename":"a.txt","bytes":[]})", "a.txt:"},
      {"save_attachment", R"({"filename":"a.txt","bytes":[ 0 , 7,255 ]})", "a.txt:0,7,255,"},
      {"save_attachment", R"({"filename":"a.txt","bytes":[256]})", nullptr},
      {"save_attachment", R"({"filename":"a.txt","bytes":[-1]})", nullptr},
      {"save_attachment", R"({"filename":"a.txt","bytes":[1.5]})", nullptr},
      {"save_attachment", R"({"filename":"a.txt","bytes":[1e2]})", nullptr},
      {"save_attachment", R"({"filename":"a.txt","bytes":["1"]})", nullptr},
      {"save_attachment", R"({"filename":"a.txt","bytes":[[1]]})", nullptr},
      {"save_attachment", R"({"filename":"a.txt","bytes":null})", nullptr},
      {"save_attachment", R"({"filename":"a.txt","bytes":"AAE="})", nullptr},
      // A key given twice counts with its last occurrence, whichever kinds the two have.
      {"save_attachment", R"({"bytes":[1],"filename":"a.txt","bytes":[2,3]})", "a.txt:2,3,"},
      {"save_attachment", R"({"bytes":"x","filename":"a.txt","bytes":[4]})", "a.txt:4,"},
      {"save_attachment", R"({"bytes":[1,2],"filename":"a.txt","bytes":"x"})", nullptr},
      {"save_attachment", R"({"filename":"a.txt","b\u0079tes":[9]})", "a.txt:9,"},
      // A good list does not make the rest of the object good.
      {"save_attachment", R"({"filename":"a.txt","bytes":[1,2],})", nullptr},
      {"save_attachment", R"({"filename":"a.txt","bytes":[1,2])", nullptr},
      {"save_attachment", R"({"filename":5,"bytes":[1,2]})", nullptr},
      {"save_attachment", R"({"filename":"a.txt","bytes":[1,2],"x":[[[)", nullptr},
      {"ai_managed_set", R"({"enabled":true})", "on/none"},
      {"ai_managed_set", R"({"enabled":false,"examples":null})", "off/none"},
      {"ai_managed_set", R"({"enabled":true,"examples":["a","b"]})", "on/2"},
      {"ai_managed_set", R"({"enabled":true,"examples":["a",1]})", nullptr},
      {"ai_managed_set", R"({"enabled":null})", nullptr},
      {"ai_managed_set", R"({"enabled":"true"})", nullptr},
      {"account_connect", R"({"config":null,"masterPassword":""})", nullptr},
      {"account_connect", R"({"config":[],"masterPassword":""})", nullptr},
      {"account_connect", R"({"config":{"email":5},"masterPassword":""})", nullptr},
      {"account_connect",
       R"({"config":{"name":"","email":"a@b.de","username":"a","password":"p","imapHost":"i","imapPort":993,"smtpHost":"s","smtpPort":465},"masterPassword":""})",
       "record"},
  };
  for (const Case& c : cases) {
    // Emptied before each call, so a refused case that still finds it empty shows that no body
    // ran.
    remember("");
    const Reply reply = answer_of(dispatcher, c.command, c.args);
    std::lock_guard lock(mutex);
    if (c.seen) {
      EXPECT_TRUE(reply.ok) << c.command << " " << c.args << " -> " << reply.json;
      EXPECT_EQ(seen, c.seen) << c.args;
    } else {
      EXPECT_FALSE(reply.ok) << c.command << " " << c.args;
      EXPECT_EQ(seen, "") << c.args;
      EXPECT_NE(reply.json.find(c.command), std::string::npos) << reply.json;
    }
  }
}

// A body that throws must not take the dispatcher with it: the caller gets the sentence the table
// holds for that job, and the thrown text stays inside.
TEST_F(DispatcherTest, LostJobAnswersItsOwnSentence) {
  std::atomic<bool> fail = true;
  app::Body flaky = [&](AppState, Args) -> Answer {
    if (fail) throw std::runtime_error("boom");
    return core::json::Value(json("fine"));
  };
  Dispatcher dispatcher(state, table_with({{"app_request", flaky}, {"cloud_touch", flaky}}), core::Pool::shared());
  const char* args = R"({"operation":"x","payload":null})";
  // The same body under two names gives two sentences, so the text comes from the command and not
  // from the exception.
  EXPECT_EQ(answer_of(dispatcher, "app_request", args).json, "Aktion unterbrochen.");
  EXPECT_EQ(answer_of(dispatcher, "cloud_touch").json, "Anmeldung konnte nicht verlängert werden.");
  // The same dispatcher has to run the job normally once the body stops throwing.
  fail = false;
  const Reply again = answer_of(dispatcher, "app_request", args);
  EXPECT_TRUE(again.ok);
  EXPECT_EQ(again.json, "\"fine\"");
}

// Mail state left behind by a throw under the lock may be half changed, so from then on the lock
// refuses entry and mail requests answer that access is blocked.
TEST_F(DispatcherTest, ThrowHoldingTheMailLockLocksMailAccess) {
  // The state is passed by value but shares its lock with the fixture, which is how one job can
  // affect the later calls. `held` is still alive at the throw and is given up during unwinding.
  app::Body throw_holding = [](AppState state, Args) -> Answer {
    auto held = state.mail_lock.lock();
    throw std::runtime_error("lost while holding the lock");
  };
  Dispatcher dispatcher(state, table_with({{"app_request", throw_holding}}), core::Pool::shared());
  const char* list = R"({"operation":"list","payload":{"folder":"INBOX"}})";
  // Before: past the lock, the locked vault has no account to list.
  EXPECT_EQ(answer_of(dispatcher, "mail_request", list).json, "Bitte verbinde oder entsperre dein Mailkonto.");
  EXPECT_EQ(answer_of(dispatcher, "app_request", R"({"operation":"x","payload":null})").json, "Aktion unterbrochen.");
  EXPECT_EQ(answer_of(dispatcher, "mail_request", list).json, "Mailzugriff ist gesperrt.");
  EXPECT_EQ(answer_of(dispatcher, "mail_request", R"({"operation":"send","payload":null})").json,
            "Mailzugriff ist gesperrt.");
  // Narrowing comes first: a locked vault knows no account.
  EXPECT_EQ(answer_of(dispatcher, "mail_request", R"({"accountId":"","operation":"list","payload":null})").json,
            "Bitte verbinde oder entsperre dein Mailkonto.");
  // The store-only road does not take the lock: it reads the account's store, empty so far.
  vault::Data data;
  // An unlocked account is needed from here on; without one the request would end at the
  // locked-vault sentence and prove nothing about the lock.
  data.account = qv_test::sample_account("max@example.de");
  qv_test::hold_unlocked(state, std::move(data));
  const Reply cached =
      answer_of(dispatcher, "mail_request", R"({"operation":"cached","payload":{"kind":"list","folder":"INBOX"}})");
  EXPECT_TRUE(cached.ok) << cached.json;
  // An empty store answers with null and not with an error.
  EXPECT_EQ(cached.json, "null");
}

// The first job can end only after the second has run. If jobs were handled one after the other,
// this test would hang instead of fail.
TEST_F(DispatcherTest, LongRunningCallsAnswerWhenTheirJobsEnd) {
  std::promise<void> second_done;
  std::shared_future<void> second = second_done.get_future().share();
  std::mutex mutex;
  std::vector<std::string> order;
  app::Body first_waits = [&](AppState, Args args) -> Answer {
    const std::string which = args.text("operation");
    if (which == "first") second.wait();
    {
      // The lock covers only the entry in the list. Waiting inside it would keep the second job
      // from writing its own.
      std::lock_guard lock(mutex);
      order.push_back(which);
    }
    // Released only after "second" is in the list; the other way round, the first job could get in
    // ahead and the order would be left to chance.
    if (which == "second") second_done.set_value();
    return core::json::Value(json(which));
  };
  Dispatcher dispatcher(state, table_with({{"app_request", first_waits}}), core::Pool::shared());
  auto first = call(dispatcher, "app_request", R"({"operation":"first","payload":null})");
  // The IPC thread is free while the first job waits.
  EXPECT_TRUE(answer_of(dispatcher, "account_status").ok);
  auto later = call(dispatcher, "app_request", R"({"operation":"second","payload":null})");
  EXPECT_EQ(later.answer.get().json, "\"second\"");
  EXPECT_EQ(first.answer.get().json, "\"first\"");
  EXPECT_EQ(order, (std::vector<std::string>{"second", "first"}));
  // The future is filled by the first reply alone, so a repeated answer can be seen only in this
  // counter.
  EXPECT_EQ(*first.replies, 1);
  EXPECT_EQ(*later.replies, 1);
}

TEST_F(DispatcherTest, QuickCommandsRunOneAtATimeInDeliveryOrder) {
  std::mutex mutex;
  std::vector<int> ran;
  std::set<std::thread::id> threads;
  std::atomic<int> inside = 0;
  std::atomic<bool> overlapped = false;
  app::Body quick = [&](AppState, Args args) -> Answer {
    // A value above 1 means another body is between here and the decrement. The yield below gives
    // such an overlap a chance to happen.
    if (++inside > 1) overlapped = true;
    std::this_thread::yield();
    {
      std::lock_guard lock(mutex);
      // The length of the id is the number of the call: "xxx" records 3.
      ran.push_back(static_cast<int>(args.text("id").size()));
      threads.insert(std::this_thread::get_id());
    }
    --inside;
    return core::json::Value(json(nullptr));
  };
  std::vector<qv_test::Call> calls;
  {
    // The dispatcher ends with this block, before the lists its thread wrote to are read without
    // the lock.
    Dispatcher dispatcher(state, table_with({{"account_select", quick}}), core::Pool::shared());
    for (int i = 1; i <= 40; ++i)
      calls.push_back(call(dispatcher, "account_select", "{\"id\":\"" + std::string(i, 'x') + "\"}"));
    for (auto& c : calls) EXPECT_TRUE(c.answer.get().ok);
  }
  std::vector<int> expected;
  for (int i = 1; i <= 40; ++i) expected.push_back(i);
  EXPECT_EQ(ran, expected);
  EXPECT_FALSE(overlapped);
  // One thread for all forty calls, and not the one that made them, so the caller is not held up.
  ASSERT_EQ(threads.size(), 1u);
  EXPECT_NE(*threads.begin(), std::this_thread::get_id());
  // Read after the dispatcher is gone, when a late second reply would already have been counted.
  for (auto& c : calls) EXPECT_EQ(*c.replies, 1);
}

TEST_F(DispatcherTest, JobThePoolCannotTakeIsLost) {
  // A pool of its own, so the failing thread starts do not reach the shared pool that the other
  // tests use.
  core::Pool pool(4);
  pool.fail_thread_starts_for_tests(true);
  std::atomic<int> ran = 0;
  app::Body body = [&](AppState, Args) -> Answer {
    ++ran;
    return core::json::Value();
  };
  Dispatcher dispatcher(state, table_with({{"app_request", body}, {"dictate", body}}), pool);
  // A job that could not be started reads like one that broke off: the caller gets its sentence
  // instead of waiting forever, and the body was not entered.
  EXPECT_EQ(answer_of(dispatcher, "app_request", R"({"operation":"x","payload":null})").json, "Aktion unterbrochen.");
  EXPECT_EQ(ran, 0);
  // Tasks and quick commands do not need the pool.
  EXPECT_TRUE(answer_of(dispatcher, "dictate").ok);
  EXPECT_TRUE(answer_of(dispatcher, "account_status").ok);
}

TEST_F(DispatcherTest, TasksRunBesideTheIpcThread) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Holds the task until the test lets it go, so the status call below is made while the task is
  // surely unfinished.
  app::Body waits = [&](AppState, Args) -> Answer {
    released.wait();
    return core::json::Value(json("done"));
  };
  app::Body throws = [](AppState, Args) -> Answer { throw std::runtime_error("boom"); };
  Dispatcher dispatcher(state, table_with({{"open_external", waits}, {"qr_scan", throws}, {"account_list", throws}}),
                        core::Pool::shared());
  auto link = call(dispatcher, "open_external", R"({"url":"https://example.org"})");
  EXPECT_TRUE(answer_of(dispatcher, "account_status").ok);
  release.set_value();
  EXPECT_EQ(link.answer.get().json, "\"done\"");
  // No interruption sentence here: the shell's error says the command failed.
  for (const char* command : {"qr_scan", "account_list"}) {
    // Unlike a job, a task has no sentence in the table, so the reply has to name the command.
    const Reply failed = answer_of(dispatcher, command);
    EXPECT_FALSE(failed.ok);
    EXPECT_NE(failed.json.find(command), std::string::npos) << failed.json;
  }
  // The wrong type is refused by the argument check; the body would have answered "done", since it
  // no longer waits.
  EXPECT_EQ(answer_of(dispatcher, "open_external", R"({"url":5})").ok, false);
}

// Locked, each routed service answers its own sentence.
TEST_F(DispatcherTest, RoutedServicesAnswerTheirOwnSentenceWhileLocked) {
  // Uses the unchanged table, because the sentences come from the services behind app_request and
  // not from the dispatcher.
  Dispatcher dispatcher(state);
  EXPECT_EQ(answer_of(dispatcher, "app_request", R"({"operation":"addressbook","payload":{"operation":"list"}})").json,
            "Bitte zuerst anmelden oder entsperren.");
  EXPECT_EQ(answer_of(dispatcher, "app_request", R"({"operation":"invitation_action","payload":{"payload":{}}})").json,
            "Bitte verbinde oder entsperre dein Mailkonto.");
}

// The body returns two members and the reply has three: deviceUnlockReset is added on the way out,
// here as false. It stands in the middle because members are written in order of their names.
TEST_F(DispatcherTest, PasswordChangeAnswerGetsItsOwnMember) {
  app::Body changed = [](AppState, Args) -> Answer {
    return core::json::Value(json{{"changed", true}, {"warning", nullptr}});
  };
  Dispatcher dispatcher(state, table_with({{"account_change_password", changed}}), core::Pool::shared());
  EXPECT_EQ(answer_of(dispatcher, "account_change_password", R"({"currentPassword":"a","newPassword":"b"})").json,
            R"({"changed":true,"deviceUnlockReset":false,"warning":null})");
  // The new password is missing, so the call is refused although the replaced body reads no
  // arguments.
  EXPECT_FALSE(answer_of(dispatcher, "account_change_password", R"({"currentPassword":"a"})").ok);
}

// Destroying the dispatcher with 150 calls under way, 50 of each command, must not leave a caller
// without an answer.
TEST_F(DispatcherTest, CallsInFlightAreAnsweredWhenTheDispatcherGoes) {
  std::vector<qv_test::Call> calls;
  {
    Dispatcher dispatcher(state);
    for (int i = 0; i < 50; ++i) {
      calls.push_back(call(dispatcher, "account_status"));
      calls.push_back(call(dispatcher, "app_request", R"({"operation":"x","payload":null})"));
      calls.push_back(call(dispatcher, "dictate"));
    }
  }
  for (auto& c : calls) {
    // The content does not matter, since a call may have been finished or cut off. A responder
    // dropped unused would break its promise and make get() throw, so a lost call fails the test.
    c.answer.get();
    EXPECT_EQ(*c.replies, 1);
  }
}

}  // namespace
