#pragma once
// The page's way to the core: a script that gives the top frame of our own pages the global
// API object with `core.invoke`, and the message handler that hands each call to the
// dispatcher and resolves the page's promise on the main loop.
#include <webkit2/webkit2.h>

#include <string>

#include "app/dispatcher.hpp"

namespace shell {

// Global name of the API object in our pages: window.__QUIRAVELLE__.core.invoke(cmd, args).
inline constexpr const char* kApiGlobal = "__QUIRAVELLE__";

class Bridge {
 public:
  // Installs the script and the handler on `manager`; `view` is the one view whose top-level
  // page may call. Both must outlive the bridge.
  Bridge(WebKitUserContentManager* manager, WebKitWebView* view, app::Dispatcher& dispatcher);
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

 private:
  static gboolean on_message(WebKitUserContentManager* manager, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer self);
  void handle(JSCValue* value, WebKitScriptMessageReply* reply);

  WebKitUserContentManager* manager_;
  WebKitWebView* view_;
  app::Dispatcher& dispatcher_;
  // Known only to the script we inject: a message without it did not come from our page.
  std::string token_;
  gulong handler_id_ = 0;
};

}  // namespace shell
