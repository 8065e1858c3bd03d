#include "shell/asset_cache.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using app_context::Answer;
using app_context::Context;

Context embedded() {
  auto context = Context::build(app_context::embedded_assets());
  EXPECT_TRUE(context.has_value()) << context.error();
  return *context;
}

void expect_same(const Answer& kept, const Answer& made, const std::string& request) {
  EXPECT_EQ(kept.status, made.status) << request;
  EXPECT_EQ(kept.content_type, made.content_type) << request;
  EXPECT_EQ(kept.body, made.body) << request;
  ASSERT_EQ(kept.headers.size(), made.headers.size()) << request;
  for (std::size_t i = 0; i < made.headers.size(); ++i) {
    EXPECT_EQ(kept.headers[i].name, made.headers[i].name) << request;
    EXPECT_EQ(kept.headers[i].value, made.headers[i].value) << request;
  }
}

// The cache answers exactly what the context answers, whatever form the request takes, while
// the warm-up fills it from another thread.
TEST(AssetCache, AnswersAsTheContextDoesWhileWarmingUp) {
  const Context context = embedded();
  shell::AssetCache cache(context);
  cache.warm_up();
  const std::string requests[] = {
      "/index.html", "quiravelle://app/index.html", "/styles.css?v=2#top", "/app.js", "/%61pp.js",
      "/icons/icon.svg", "/no/such/file", "/", "", "/../index.html",
  };
  for (const std::string& request : requests) expect_same(*cache.answer(request), context.answer(request), request);
}

// An embedded file is made once and then handed out as it is; the fallback for a path outside
// the table is made anew, so requests for invented paths never grow the cache.
TEST(AssetCache, KeepsEmbeddedFilesOnlyAndOncePerPath) {
  const Context context = embedded();
  shell::AssetCache cache(context);
  auto first = cache.answer("/app.js");
  EXPECT_EQ(cache.answer("quiravelle://app/app.js?x=1").get(), first.get());
  auto unknown = cache.answer("/gibt-es-nicht");
  EXPECT_NE(cache.answer("/gibt-es-nicht").get(), unknown.get());
}

}  // namespace
