#include "core/failure.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

// A string result carried onto a kind-carrying road and back keeps its sentence and has no kind;
// a failure made with a kind keeps both until a caller takes the sentence alone.
TEST(Failure, SentencesTravelBothWaysAndKindsStayUntilDropped) {
  struct Case {
    const char* label;
    core::Failing<int> failing;
    core::Kind kind;
    std::string sentence;
  };
  const Case cases[] = {
      {"a bare sentence", core::Result<int>(core::fail("Nicht erreichbar.")), core::Kind::other, "Nicht erreichbar."},
      {"made with its kind", core::fail(core::Kind::gone, "Weg."), core::Kind::gone, "Weg."},
      {"the empty sentence", core::fail(core::Kind::refused, ""), core::Kind::refused, ""},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.failing) << c.label;
    EXPECT_EQ(c.failing.error().kind, c.kind) << c.label;
    EXPECT_EQ(c.failing.error().sentence, c.sentence) << c.label;
    core::Result<int> plain = core::sentence_only(core::Failing<int>(c.failing));
    EXPECT_EQ(plain, core::Result<int>(core::fail(c.sentence))) << c.label;
    const core::Result<int> converted = c.failing;
    EXPECT_EQ(converted, plain) << c.label;
  }

  EXPECT_EQ(core::sentence_only(core::Failing<int>(7)), core::Result<int>(7));
  EXPECT_EQ(core::sentence_only(core::FailingStatus()), core::ok());
  EXPECT_EQ(core::sentence_only(core::FailingStatus(core::fail(core::Kind::store_full, "Voll."))),
            core::Status(core::fail("Voll.")));
}

}  // namespace
