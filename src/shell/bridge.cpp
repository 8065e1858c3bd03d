/*
 * Carries calls from the page's script to the dispatcher and the answers back. The injected script
 * posts an object with the token, the command and the arguments as JSON text; handle checks it and
 * either refuses at once or passes it on. The dispatcher's answer is stored in a PendingReply,
 * which travels to the main context, where deliver resolves the page's promise. From then on the
 * first character of the text tells the script whether to parse the rest or throw it.
 */
#include "shell/bridge.hpp"

#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

#include "app/context.hpp"
#include "core/crypto.hpp"
#include "core/text.hpp"

namespace shell {
namespace {

constexpr const char* kHandlerName = "quiravelle";
// Every answer passes as one text: "1" and the answer's JSON, or "0" and the error text.
constexpr const char* kScriptTemplate = R"JS((() => {
  "use strict";
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers["@HANDLER@"];
  if (!handler || window.top !== window) return;
  const post = handler.postMessage.bind(handler);
  const token = "@TOKEN@";
  const parse = JSON.parse;
  const stringify = JSON.stringify;
  const invoke = (cmd, args = {}) => {
    let text;
    try {
      text = stringify(args);
    } catch (error) {
      return Promise.reject("invalid args for command " + String(cmd) + ": not serialisable");
    }
    return post({ token, cmd: String(cmd), args: text === undefined ? "null" : text }).then((reply) => {
      if (typeof reply !== "string" || reply.length === 0) throw "invalid reply";
      if (reply[0] === "1") return parse(reply.slice(1));
      throw reply.slice(1);
    });
  };
  const api = Object.freeze({ core: Object.freeze({ invoke }) });
  Object.defineProperty(window, "@GLOBAL@", { value: api, enumerable: false, configurable: false, writable: false });
})();
)JS";

// Generous for the largest argument the page sends (an attachment as a list of numbers).
constexpr std::size_t kMaxArgsBytes = 200u * 1024 * 1024;

// The search goes on behind the inserted text, so a replacement that contains the marker itself
// cannot cause an endless loop.
std::string replace_all(std::string text, std::string_view what, std::string_view with) {
  for (std::size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + with.size())) {
    text.replace(pos, what.size(), with);
  }
  return text;
}

// Gives 64 hexadecimal digits from 32 random bytes, which can stand inside the script's string
// literal without escaping. If it throws, the constructor fails before anything is installed on
// the manager.
std::string new_token() {
  core::crypto::init();
  auto bytes = core::crypto::random_bytes(32);
  if (!bytes) throw std::runtime_error("no random bytes for the page bridge");
  return core::to_hex(*bytes);
}

// A string member of the message object, or absent.
std::optional<std::string> string_member(JSCValue* object, const char* name) {
  JSCValue* member = jsc_value_object_get_property(object, name);
  std::optional<std::string> out;
  if (member && jsc_value_is_string(member)) {
    // Taken as bytes with a length, not as a C string, so that a NUL character inside the text
    // does not cut it short.
    GBytes* bytes = jsc_value_to_string_as_bytes(member);
    if (bytes) {
      gsize size = 0;
      const char* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
      out = std::string(data ? data : "", size);
      g_bytes_unref(bytes);
    }
  }
  if (member) g_object_unref(member);
  return out;
}

// Holds one call's reply until the answer is back on the main loop.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  std::string text;

  // Takes its own references to the reply and the context, because the call may be answered long
  // after the signal handler has returned. The destructor gives both back, so a copy would release
  // them twice.
  PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
  ~PendingReply() {
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  }
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
};

// Runs on the main context, where the WebKit and JSC objects are to be used. The value holds its
// own reference to the bytes, and returning G_SOURCE_REMOVE makes this a single run.
gboolean deliver(gpointer data) {
  auto* pending = static_cast<PendingReply*>(data);
  GBytes* bytes = g_bytes_new(pending->text.data(), pending->text.size());
  JSCValue* value = jsc_value_new_string_from_bytes(pending->context, bytes);
  g_bytes_unref(bytes);
  webkit_script_message_reply_return_value(pending->reply, value);
  g_object_unref(value);
  return G_SOURCE_REMOVE;
}

// Called by GLib once deliver is done; this is where the ownership given up by release() ends.
void destroy_pending(gpointer data) { delete static_cast<PendingReply*>(data); }

// Rejects the promise of postMessage directly, so the script's `then` step and its "1" or "0"
// prefix are not involved. Errors from the dispatcher take the other way, as a text starting with
// "0".
void answer_now(WebKitScriptMessageReply* reply, const char* error) {
  webkit_script_message_reply_return_error_message(reply, error);
}

}  // namespace

Bridge::Bridge(WebKitUserContentManager* manager, WebKitWebView* view, app::Dispatcher& dispatcher)
    : manager_(manager), view_(view), dispatcher_(dispatcher), token_(new_token()) {
  // The marker names here must match those in the template; one that is missed would stay in the
  // script as literal text.
  std::string source = replace_all(replace_all(replace_all(kScriptTemplate, "@TOKEN@", token_), "@GLOBAL@", kApiGlobal),
                                   "@HANDLER@", kHandlerName);
  // Our own pages only, top frame only, before any script of the page.
  std::string allow = std::string(app_context::kOrigin) + "/*";
  const char* allow_list[] = {allow.c_str(), nullptr};
  WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(manager_, script);
  webkit_user_script_unref(script);

  // The signal's detail is the handler name, so messages for other handlers do not arrive here. It
  // is connected before the handler is registered, so no message can come in without a receiver.
  handler_id_ = g_signal_connect(manager_, (std::string("script-message-with-reply-received::") + kHandlerName).c_str(),
                                 G_CALLBACK(&Bridge::on_message), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager_, kHandlerName, nullptr);
}

Bridge::~Bridge() {
  webkit_user_content_manager_unregister_script_message_handler(manager_, kHandlerName);
  // The signal carries `this` as its data and must not fire once the bridge is gone. Answers still
  // under way do not need the bridge: they hold only their PendingReply.
  if (handler_id_) g_signal_handler_disconnect(manager_, handler_id_);
}

gboolean Bridge::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                            gpointer self) {
  static_cast<Bridge*>(self)->handle(value, reply);
  return TRUE;  // every message gets exactly one reply
}

void Bridge::handle(JSCValue* value, WebKitScriptMessageReply* reply) {
  // Only the top-level page of our own scheme may call, and only through our script.
  const char* page = webkit_web_view_get_uri(view_);
  // The address is that of the view's page at this moment, so a message that arrives after the
  // view has moved to a foreign page is refused.
  if (!page || !app_context::is_app_uri(page) || !value || !jsc_value_is_object(value)) {
    answer_now(reply, "message refused");
    return;
  }
  auto token = string_member(value, "token");
  // A missing token and a wrong one get the same text as a foreign page, so the reply does not
  // tell which check failed.
  if (!token || *token != token_) {
    answer_now(reply, "message refused");
    return;
  }
  auto command = string_member(value, "cmd");
  auto args = string_member(value, "args");
  if (!command || !args) {
    answer_now(reply, "invalid message: expected a command name and arguments");
    return;
  }
  // Exactly 200 MiB of arguments and 4,096 bytes of command still pass. The error repeats at most
  // 64 bytes of the command, which keeps the reply short.
  if (args->size() > kMaxArgsBytes || command->size() > 4096) {
    answer_now(reply, ("invalid args for command " + command->substr(0, 64) + ": too large").c_str());
    return;
  }

  // A unique_ptr cannot be copied, but a callback may have to be. The shared holder lets all
  // copies refer to one PendingReply, and the first call empties it, so a second finds nothing to
  // answer.
  auto holder = std::make_shared<std::unique_ptr<PendingReply>>(
      std::make_unique<PendingReply>(reply, jsc_value_get_context(value)));
  dispatcher_.invoke(std::move(*command), std::move(*args), [holder](app::Reply answer) {
    std::unique_ptr<PendingReply> pending = std::move(*holder);
    if (!pending) return;  // answered already
    // Success with the JSON [1,2] becomes "1[1,2]"; a failure with the text "no" becomes "0no".
    pending->text = (answer.ok ? "1" : "0") + answer.json;
    // The callback may run on another thread. With a null context GLib uses the global default
    // one, and it runs deliver at once if the calling thread already owns that context.
    g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, deliver, pending.release(), destroy_pending);
  });
}

}  // namespace shell
