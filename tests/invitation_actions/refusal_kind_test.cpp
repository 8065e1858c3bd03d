// Which merge refusals hold a reply back: decided on the refusal's kind, never on its wording.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "invitation_actions/invitation_actions.hpp"

namespace {

using core::json::Value;
using nlohmann::json;

constexpr const char* kNoSeries =
    "Der zugehörige Termin fehlt in diesem Kalender. Bitte zuerst die ursprüngliche Einladung übernehmen.";
constexpr const char* kNewer = "Ein neuerer Terminstand ist bereits gespeichert.";

// The sentences are crossed with the kinds on purpose: kNewer gives true under newer_stored and
// false under other and refused, and gone refuses even with an empty sentence. A version of
// store_refuses_too that compares wording would fail these rows.
TEST(MergeRefusalKind, TheKindDecidesWhetherTheStoreRefusesToo) {
  struct Case {
    core::Kind kind;
    const char* sentence;
    bool refuses;
  };
  const Case cases[] = {
      {core::Kind::newer_stored, kNewer, true},
      {core::Kind::gone, kNoSeries, true},
      // Other words, the same kinds.
      {core::Kind::newer_stored, "Anders gesagt.", true},
      {core::Kind::gone, "", true},
      // The same words without those kinds.
      {core::Kind::other, kNewer, false},
      {core::Kind::other, kNoSeries, false},
      {core::Kind::refused, kNewer, false},
      {core::Kind::store_full, kNoSeries, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(invitation_actions::store_refuses_too(core::Failure{c.kind, c.sentence}), c.refuses)
        << static_cast<int>(c.kind) << " " << c.sentence;
}

// The merge names its refusals' kinds, with the sentences merge_event answers.
TEST(MergeRefusalKind, TheMergeGivesEachRefusalItsKind) {
  // The stored event has sequence 4 and no sourceId, so it belongs to "local". An incoming 3 is
  // therefore older, while a 9 is newer and can only be refused for another reason.
  const json stored = {{"id", "a"}, {"uid", "serie@example.org"}, {"title", "Planung"}, {"sequence", 4}};
  struct Case {
    const char* label;
    json incoming;
    bool cancel;
    const char* target;
    core::Kind kind;
    const char* sentence;
  };
  // Both refusals of kind gone carry sequence 9, so age plays no part in them. One has a UID that
  // is not stored; the other has the stored UID but targets "alice-work", where the series does
  // not exist.
  const Case cases[] = {
      {"an older cancellation", {{"uid", "serie@example.org"}, {"sequence", 3}}, true, "local",
       core::Kind::newer_stored, kNewer},
      {"an older update", {{"id", "a"}, {"uid", "serie@example.org"}, {"sequence", 3}}, false, "local",
       core::Kind::newer_stored, kNewer},
      {"a cancellation of nothing", {{"uid", "anders@example.org"}, {"sequence", 9}}, true, "local", core::Kind::gone,
       kNoSeries},
      {"the series in another calendar", {{"uid", "serie@example.org"}, {"sequence", 9}}, true, "alice-work",
       core::Kind::gone, kNoSeries},
  };
  for (const auto& c : cases) {
    // Each row starts from its own copy, because a merge may change the events it is given. The
    // comparison after the call shows that a refusal leaves them as they were.
    Value events(json::array({stored}));
    auto refused = invitation_actions::merge_event_with_kind(events, Value(c.incoming), c.cancel, c.target);
    ASSERT_FALSE(refused) << c.label;
    EXPECT_EQ(refused.error(), (core::Failure{c.kind, c.sentence})) << c.label;
    EXPECT_EQ(events.get(), json::array({stored})) << c.label;

    // merge_event must refuse the same input with the same sentence, but its error is the bare
    // text without a kind.
    Value again(json::array({stored}));
    EXPECT_EQ(invitation_actions::merge_event(again, Value(c.incoming), c.cancel, c.target),
              core::Status(core::fail(c.sentence)))
        << c.label;
  }
}

}  // namespace
