/*
 * Builds the program's one GTK window around a WebKit view and steers what that view may do. The
 * constructor prepares a web context, registers the scheme handler, creates view and window,
 * connects the signal handlers, and loads the start page last, so everything is in place before
 * the first request. From then on control arrives through callbacks on the GTK main loop: page
 * requests are answered from the asset cache, policy decisions confine navigation, and script
 * dialogs become GTK message boxes. Destroying the window ends the main loop. The callbacks hold
 * raw pointers to the cache, view and window, so the Window must stay in place while they can
 * fire.
 */
#include "shell/window.hpp"

#include <libsoup/soup.h>

#include <cstdio>
#include <string>

#include "shell/file_chooser.hpp"
#include "shell/save_dialog.hpp"

namespace shell {
namespace {

constexpr const char* kIconPath = "/icons/icon.svg";
constexpr int kIconSize = 512;

// Drops one share of the answer. The deleted object is the heap copy of the shared_ptr, not the
// answer, which lives on while anyone else still holds it.
void release_answer(gpointer held) { delete static_cast<std::shared_ptr<const app_context::Answer>*>(held); }

// Every request of the view to our scheme is answered from the asset table, nothing else.
void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto& cache = *static_cast<AssetCache*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  // Even a refused request has to be finished, here with an error; otherwise the page would wait
  // for it without end.
  if (!uri || !app_context::is_app_uri(uri)) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "not an address of this application");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // This local share keeps the answer alive to the end of the function, and the copy handed to the
  // GBytes keeps the body alive while WebKit is still reading it.
  std::shared_ptr<const app_context::Answer> held = cache.answer(uri);
  const app_context::Answer& answer = *held;
  // The view reads the kept body itself: no copy per request.
  GBytes* bytes = g_bytes_new_with_free_func(answer.body.data(), answer.body.size(), release_answer,
                                             new std::shared_ptr<const app_context::Answer>(held));
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  // The stream holds its own reference to the bytes, so ours can go at once; release_answer runs
  // when the last reference is dropped.
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(answer.body.size()));
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, answer.content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& header : answer.headers) {
    soup_message_headers_append(headers, header.name.c_str(), header.value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

// Only our own pages: no navigation elsewhere, no new windows, nothing the view cannot show.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  // In each case TRUE says the decision has been made here, while FALSE leaves it to WebKit's
  // default, which goes ahead with the load.
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
      WebKitURIRequest* request = webkit_navigation_action_get_request(action);
      const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
      // A missing address counts as foreign and is refused like one.
      if (uri && app_context::is_app_uri(uri)) return FALSE;
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    // Refused even for an address of our own, since there is only one view to show it in.
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);
      return TRUE;
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      if (webkit_response_policy_decision_is_mime_type_supported(response)) return FALSE;
      webkit_policy_decision_ignore(decision);  // would become a download
      return TRUE;
    }
  }
  // Reached only with a type outside the three cases above; it is refused as well.
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// Returning null tells WebKit that there is no new view, so the request for a window comes to
// nothing.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// Backs up the policy decisions: a download that starts by another route is cancelled as soon as
// the context reports it.
void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) { webkit_download_cancel(download); }

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer) {
  // Keep editing actions; drop everything that navigates, opens or saves.
  GList* items = g_list_copy(webkit_context_menu_get_items(menu));
  // The loop walks a copy because removing an item changes the menu's own list; the copy's links
  // stay intact, so it->next still holds after a removal.
  for (GList* it = items; it; it = it->next) {
    auto* item = WEBKIT_CONTEXT_MENU_ITEM(it->data);
    switch (webkit_context_menu_item_get_stock_action(item)) {
      case WEBKIT_CONTEXT_MENU_ACTION_COPY:
      case WEBKIT_CONTEXT_MENU_ACTION_CUT:
      case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
      case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
      case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
      case WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS:
      case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING:
      case WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING:
      case WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND:
      case WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS:
      case WEBKIT_CONTEXT_MENU_ACTION_UNICODE:
      case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
      case WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI:
#ifndef NDEBUG
      case WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT:
#endif
        break;
      // Separators carry the stock action for "no action" and custom items one of their own, so
      // both are dropped here too.
      default:
        webkit_context_menu_remove(menu, item);
    }
  }
  // Frees only the copied list cells; the remaining items belong to the menu.
  g_list_free(items);
  return webkit_context_menu_get_n_items(menu) == 0 ? TRUE : FALSE;  // TRUE: show nothing
}

// Links one open question to the script dialog it answers. It owns a reference to that dialog,
// taken in on_script_dialog and given back in on_confirm_response, which also deletes the state.
struct ConfirmState {
  WebKitScriptDialog* dialog;
};

void on_confirm_response(GtkDialog* question, gint response, gpointer data) {
  auto* state = static_cast<ConfirmState*>(data);
  // Only OK confirms. Cancel (-6) and closing the question with Escape or the window button (-4,
  // delete event) both differ from OK (-5) and answer false. The answer must be set before the
  // close, because closing is what sends it to the page.
  webkit_script_dialog_confirm_set_confirmed(state->dialog, response == GTK_RESPONSE_OK);
  webkit_script_dialog_close(state->dialog);
  webkit_script_dialog_unref(state->dialog);
  delete state;
  gtk_widget_destroy(GTK_WIDGET(question));
}

// confirm: a modal native question that answers the page when the user has chosen;
// alert: a native message the page does not wait for.
gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer window) {
  // May be null, hence the empty fallback below. The text goes through "%s", so a percent sign
  // written by the page is not read as a format.
  const char* message = webkit_script_dialog_get_message(dialog);
  switch (webkit_script_dialog_get_dialog_type(dialog)) {
    case WEBKIT_SCRIPT_DIALOG_ALERT: {
      GtkWidget* note = gtk_message_dialog_new(GTK_WINDOW(window), GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_INFO,
                                               GTK_BUTTONS_OK, "%s", message ? message : "");
      gtk_window_set_title(GTK_WINDOW(note), "Quiravelle");
      // The handler receives the message box itself as its first argument, so any response closes
      // it. No reference to the script dialog is taken, so WebKit closes that one when this
      // handler returns and the script runs on.
      g_signal_connect(note, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
      gtk_widget_show(note);
      return TRUE;
    }
    case WEBKIT_SCRIPT_DIALOG_CONFIRM: {
      GtkWidget* question =
          gtk_message_dialog_new(GTK_WINDOW(window), GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                 GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s", message ? message : "");
      gtk_dialog_add_buttons(GTK_DIALOG(question), "Abbrechen", GTK_RESPONSE_CANCEL, "OK", GTK_RESPONSE_OK, nullptr);
      // Enter on the untouched question therefore cancels instead of confirming.
      gtk_dialog_set_default_response(GTK_DIALOG(question), GTK_RESPONSE_CANCEL);
      gtk_window_set_title(GTK_WINDOW(question), "Quiravelle");
      // The extra reference keeps the script dialog open after this handler returns TRUE; the
      // page's script stays paused until on_confirm_response closes it.
      g_signal_connect(question, "response", G_CALLBACK(on_confirm_response),
                       new ConfirmState{webkit_script_dialog_ref(dialog)});
      gtk_widget_show(question);
      return TRUE;
    }
    default:
      return FALSE;  // prompt and the page-leave question: the view's own dialogs
  }
}

// Runs on each change of the title property, not just once per load. The flush matters when output
// goes to a pipe, where a line would otherwise sit in the buffer.
void on_title(WebKitWebView* view, GParamSpec*, gpointer) {
  const char* title = webkit_web_view_get_title(view);
  std::printf("title: %s\n", title ? title : "");
  std::fflush(stdout);
}

#if defined(QV_TEST_SEAMS) && QV_TEST_SEAMS
// The session asks for a browsing context: it gets our one view, never a second window.
WebKitWebView* on_automation_view(WebKitAutomationSession*, gpointer view) { return WEBKIT_WEB_VIEW(view); }

// Connects the session to the existing view as soon as it starts, before it can ask for a browsing
// context.
void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer view) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, std::string(app_context::kProductName).c_str());
  webkit_application_info_set_version(info, app_context::kSemVer.major, app_context::kSemVer.minor,
                                      app_context::kSemVer.patch);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_view), view);
}

// The session ends by closing its browsing context: that is our window.
void on_view_close(WebKitWebView*, gpointer window) { gtk_widget_destroy(GTK_WIDGET(window)); }
#endif

// Best effort: at each failure the window simply keeps its default icon.
void set_icon(GtkWindow* window, const app_context::Context& context) {
  auto svg = context.plain(kIconPath);
  if (!svg) return;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_mime_type("image/svg+xml", nullptr);
  if (!loader) return;  // no SVG loader installed: the window keeps the default icon
  // Has to come before the first write, since the loader settles its size while reading the data.
  gdk_pixbuf_loader_set_size(loader, kIconSize, kIconSize);
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(svg->data()), svg->size(), nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader)) gtk_window_set_icon(window, pixbuf);
  } else {
    // A loader must be closed before its last reference goes, or GdkPixbuf warns. Closing one that
    // is already closed does nothing, so this also fits the case where the close above failed.
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
}

}  // namespace

// Must run on the GTK main thread, because install_save_dialog records the calling thread as the
// one that runs GTK.
Window::Window(const app_context::Context& context, app::Dispatcher& dispatcher, const Options& options)
    : context_(context), options_(options) {
  const app_context::WindowSettings& settings = context_.window();
  const std::string scheme(app_context::kScheme);

  // With main's storage_dir of <data>/webview, storage becomes <data>/webview and the cache
  // <data>/webview/cache, so both stay inside the claimed data directory.
  std::string storage = options_.storage_dir.string();
  std::string cache = (options_.storage_dir / "cache").string();
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new("base-data-directory", storage.c_str(),
                                                                   "base-cache-directory", cache.c_str(), nullptr);
  web_context_ = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data, nullptr));
  g_object_unref(data);
  // This model switches WebKit's caching off; the pages are already in memory in the asset cache.
  webkit_web_context_set_cache_model(web_context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  // The page's language for the view's own texts (validation, the file choice) and for
  // navigator.language, whatever the system locale is.
  const gchar* languages[] = {"de-DE", "de", nullptr};
  webkit_web_context_set_preferred_languages(web_context_, languages);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
  // Secure keeps our pages from being treated as insecure content; CORS-enabled lets scripts make
  // cross-origin requests to the scheme.
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  // Comes before the handler is registered, so no request can reach the cache earlier.
  assets_.warm_up();
  webkit_web_context_register_uri_scheme(web_context_, scheme.c_str(), on_scheme_request, &assets_, nullptr);
  g_signal_connect(web_context_, "download-started", G_CALLBACK(on_download_started), nullptr);

  // Shared by the view and the bridge; this reference is held until the destructor.
  content_ = webkit_user_content_manager_new();

  WebKitSettings* web_settings = webkit_settings_new();
  webkit_settings_set_javascript_can_open_windows_automatically(web_settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(web_settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(web_settings, FALSE);
  webkit_settings_set_allow_modal_dialogs(web_settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(web_settings, FALSE);
  // The page is a document, not a scene: drawn without the GPU path it needs half the memory
  // of the web process and starts no sooner with it.
  webkit_settings_set_hardware_acceleration_policy(web_settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
#ifdef NDEBUG
  // Matches on_context_menu, which keeps the inspector entry only in builds without NDEBUG.
  webkit_settings_set_enable_developer_extras(web_settings, FALSE);
#else
  webkit_settings_set_enable_developer_extras(web_settings, TRUE);
#endif

  // Settled before the view exists, because the property can only be set at construction. Without
  // the test seams it stays FALSE whatever the options say.
  gboolean automated = FALSE;
#if defined(QV_TEST_SEAMS) && QV_TEST_SEAMS
  if (options_.automation) {
    webkit_web_context_set_automation_allowed(web_context_, TRUE);
    automated = TRUE;
  }
#endif
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_, "user-content-manager",
                                       content_, "settings", web_settings, "is-controlled-by-automation",
                                       automated, nullptr));
  g_object_unref(web_settings);
  // GdkRGBA wants 0 to 1, so 255 becomes 1.0 and 51 becomes 0.2. Dividing by 255.0 matters: in
  // whole numbers 51 / 255 would be 0.
  GdkRGBA background{settings.background.red / 255.0, settings.background.green / 255.0,
                     settings.background.blue / 255.0, settings.background.alpha / 255.0};
  webkit_web_view_set_background_color(view_, &background);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  std::string label(settings.label);
  // This name is what the "#" selector in the style sheet below matches, so the label has to be a
  // valid CSS identifier.
  gtk_widget_set_name(window_, label.c_str());
  std::string title(settings.title);
  gtk_window_set_title(GTK_WINDOW(window_), title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), settings.width, settings.height);
  GdkGeometry geometry{};
  geometry.min_width = settings.min_width;
  geometry.min_height = settings.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &geometry, GDK_HINT_MIN_SIZE);
  // The fixed text and six colour digits take 32 characters, which leaves room for a label of up
  // to 63 before snprintf cuts the rule short. A background of 18, 52, 86 gives #123456; alpha is
  // not used here.
  char css[96];
  std::snprintf(css, sizeof css, "#%s { background-color: #%02x%02x%02x; }", label.c_str(), settings.background.red,
                settings.background.green, settings.background.blue);
  GtkCssProvider* provider = gtk_css_provider_new();
  gtk_css_provider_load_from_data(provider, css, -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window_), GTK_STYLE_PROVIDER(provider),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(provider);
  set_icon(GTK_WINDOW(window_), context_);
  install_save_dialog(GTK_WINDOW(window_));

  // Made before the load below, so it is in place when the page's first script runs.
  bridge_ = std::make_unique<Bridge>(content_, view_, dispatcher);

  // The first load passes through this handler too, so settings.uri must itself be an address of
  // our scheme or the view stays empty.
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view_, "create", G_CALLBACK(on_create), nullptr);
  g_signal_connect(view_, "context-menu", G_CALLBACK(on_context_menu), nullptr);
  g_signal_connect(view_, "script-dialog", G_CALLBACK(on_script_dialog), window_);
  install_file_chooser(view_, GTK_WINDOW(window_));
#if defined(QV_TEST_SEAMS) && QV_TEST_SEAMS
  if (options_.automation) {
    g_signal_connect(web_context_, "automation-started", G_CALLBACK(on_automation_started), view_);
    g_signal_connect(view_, "close", G_CALLBACK(on_view_close), window_);
  }
#endif
  if (options_.print_titles) g_signal_connect(view_, "notify::title", G_CALLBACK(on_title), nullptr);
  // Covers the user's close as well as on_view_close: both destroy the window, and gtk_main then
  // returns in main.
  g_signal_connect(window_, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

  // The window takes over the view's floating reference here, which is why the destructor does not
  // release view_.
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  std::string uri(settings.uri);
  webkit_web_view_load_uri(view_, uri.c_str());
  gtk_widget_show_all(window_);
  // Lets the keyboard reach the page without a click first.
  gtk_widget_grab_focus(GTK_WIDGET(view_));
}

// Main thread only; main calls it from the bus callback on the main loop. The printed line
// confirms that the request was made, not that the desktop raised the window.
void Window::present() {
  gtk_window_present(GTK_WINDOW(window_));
  if (options_.print_titles) {
    std::printf("presented\n");
    std::fflush(stdout);
  }
}

// The bridge goes first because it was built on content_ and view_. The context is released in the
// body, while assets_, which its scheme handler points to, still exists. The usual exit skips all
// this: main leaves through _Exit once gtk_main returns.
Window::~Window() {
  bridge_.reset();
  g_object_unref(content_);
  g_object_unref(web_context_);
}

}  // namespace shell
