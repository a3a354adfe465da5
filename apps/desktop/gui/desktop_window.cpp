// The desktop program with its window: the GTK application, window "main"
// with the control panel in a WebKit view, the bridge between the page and
// the command dispatcher, the menu bar, the tray, and the run events.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <malloc.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <vector>

#include "apps/desktop/gui/desktop_app.hpp"
#include "apps/desktop/gui/folder_chooser_dialog.hpp"
#include "apps/desktop/gui/tray_indicator.hpp"
#include "apps/desktop/panel/embedded_assets.hpp"
#include "apps/desktop/shell/bridge.hpp"
#include "apps/desktop/shell/desktop_commands.hpp"
#include "apps/desktop/shell/exit_sequence.hpp"
#include "apps/desktop/shell/headless.hpp"
#include "apps/desktop/shell/login_items_wiring.hpp"
#include "apps/desktop/shell/run_time.hpp"
#include "shared/base/log_text.hpp"
#include "shared/base/strict_json.hpp"

namespace virelant::desktop_shell {
namespace {

constexpr const char* kAppId = "com.virelant.desktop";
constexpr const char* kTitle = "Virelant";

// Runs `fn` on the main thread: at once when called there, else queued.
void post_main(std::function<void()> fn) {
  // The function is moved to the heap because it may run after post_main has returned; the last
  // argument deletes it once it has run. On the main thread it may also run before post_main
  // returns, so a caller must not count on a delay.
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Contents/Resources of the bundle this program runs from.
std::filesystem::path resources_dir() {
  // Two steps up from the program: "/a/Contents/bin/app" gives "/a/Contents/Resources". The
  // error_code form reports an unreadable link without throwing; `exe` is then empty and the
  // result is the relative path "Resources".
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return exe.parent_path().parent_path() / "Resources";
}

// Holds the parts of the program, which come to life in stages. run() makes the state, login and
// dispatcher before the GTK loop starts; on_activate then builds the window, and setup() adds the
// tray, the connectivity monitor and the lifecycle. The optionals show which stage has been
// reached. The static handlers are C callbacks, and those that need the object get it as their
// `self` pointer.
class Desktop final : public ShellPort {
 public:
  explicit Desktop(DesktopOptions options) : options_(std::move(options)) {}

  int run();

  void show_window() override {
    // Before build_window there is nothing to show. Afterwards the three calls cover a hidden, a
    // minimised and a covered window in turn.
    if (window_ == nullptr) return;
    gtk_widget_show(window_);
    gtk_window_deiconify(GTK_WINDOW(window_));
    gtk_window_present(GTK_WINDOW(window_));
  }
  void request_exit(int code) override {
    // The lifecycle has the say: if it answers false, the program keeps running and the exit code
    // stays as it was. Without a lifecycle the request is dropped. Quitting only ends the main
    // loop; the orderly shutdown follows in run().
    if (!lifecycle_ || !lifecycle_->on_run_event(RunEvent::ExitRequested)) return;
    exit_code_ = code;
    g_application_quit(G_APPLICATION(app_));
  }
  void run_on_main(std::function<void()> fn) override { post_main(std::move(fn)); }

 private:
  std::optional<std::string> setup();
  void build_window();
  void build_menu_bar();
  void page_eval(std::string script, CommandDispatcher::Resolver resolve);

  static void on_activate(GtkApplication*, gpointer self);
  static gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer);
  static void on_hide(GtkWidget*, gpointer self);
  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_signal(gpointer self);
  static void on_scheme(WebKitURISchemeRequest* request, gpointer);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer);
  static gboolean on_page_call(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                               gpointer self);

  DesktopOptions options_;
  // First, so that it is there for every part below; it ends in run(),
  // before any of them goes.
  DesktopRunTime runtime_;
  // Members are destroyed in reverse order, so the tray loop and the lifecycle below go before the
  // state, login and dispatcher they were built from. Keep that order when adding a part.
  std::optional<supervision::ServerProcessState> state_;
  std::optional<desktop_login::DesktopLoginState> login_;
  std::optional<CommandDispatcher> dispatcher_;
  std::shared_ptr<platform::login_items::LoginItems> items_;
  TrayModel tray_;
  std::unique_ptr<TrayIndicator> indicator_;
  std::optional<TrayStatusLoop> tray_loop_;
  std::optional<platform::connectivity::ConnectivityMonitor> connectivity_;
  std::optional<DesktopLifecycle> lifecycle_;
  std::optional<DesktopParts> parts_;
  // Made together with the object because run() fills it and hands it to the commands before a
  // window exists.
  std::shared_ptr<FolderChooserSlot> folder_chooser_ = std::make_shared<FolderChooserSlot>();
  std::shared_ptr<void> test_commands_;
  std::optional<RunnerFrontEnd> runner_;
  GtkApplication* app_ = nullptr;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  // Zero means that no trim is pending; g_source_remove must get only the id of a live source.
  guint trim_source_ = 0;
  guint signal_sources_[2] = {0, 0};
  int exit_code_ = 0;
  bool started_ = false;
};

void Desktop::on_activate(GtkApplication*, gpointer self) {
  auto& desktop = *static_cast<Desktop*>(self);
  // A repeated activation just brings the window forward, so the window and the parts are built
  // once.
  if (desktop.started_) {
    desktop.show_window();
    return;
  }
  desktop.started_ = true;
  // The window comes before setup(), whose callbacks work on window_ and view_.
  desktop.build_window();
  if (const auto failed = desktop.setup()) {
    std::fprintf(stderr, "%s\n", base::printable_line(*failed).c_str());
    // Set directly because setup() fails before it has made lifecycle_, and request_exit does
    // nothing without one.
    desktop.exit_code_ = 1;
    g_application_quit(G_APPLICATION(desktop.app_));
    return;
  }
  // Shown only after setup() has succeeded, so a failed start never shows a window.
  gtk_widget_show_all(desktop.window_);
  desktop.lifecycle_->on_run_event(RunEvent::Ready);
}

// The setup hook: the tray and its status loop, then the connectivity monitor.
std::optional<std::string> Desktop::setup() {
  build_menu_bar();
  const auto icon = resources_dir() / "virelant.png";
  gtk_window_set_default_icon_from_file(icon.c_str(), nullptr);
  auto indicator = make_tray_indicator(tray_, icon, post_main, [this](std::string_view id) {
    // The tray exists before the lifecycle does, so a menu item chosen in between is ignored.
    if (lifecycle_) lifecycle_->on_menu_item(id);
  });
  if (!indicator) return indicator.error();
  indicator_ = std::move(*indicator);
  tray_loop_.emplace(runtime_.executor(), *state_, tray_);
  connectivity_.emplace();
  // Takes a reference to the connectivity monitor, so it has to come after
  // connectivity_.emplace(); dereferencing an empty optional is undefined.
  lifecycle_.emplace(*state_, *login_, *connectivity_, runtime_.executor(), *this, *dispatcher_);

  if (options_.add_test_commands) {
    parts_.emplace(DesktopParts{*dispatcher_, *state_, *login_, items_, tray_, *lifecycle_, *connectivity_,
                                desktop_login::make_keychain_store(),
                                [this](std::string script, CommandDispatcher::Resolver resolve) {
                                  // The web view may be used on the main thread only, so the
                                  // script and its resolver are carried over there whichever
                                  // thread asks.
                                  post_main([this, script = std::move(script), resolve = std::move(resolve)] {
                                    page_eval(script, resolve);
                                  });
                                },
                                folder_chooser_});
    test_commands_ = options_.add_test_commands(*parts_);
  }
  // 0 and 1 are standard input and output. The last argument lets the front end ask for an exit,
  // which passes through the lifecycle just as a signal does.
  if (options_.runner) runner_.emplace(*dispatcher_, 0, 1, post_main, [this] { request_exit(0); });
  return std::nullopt;
}

void Desktop::build_menu_bar() {
  GSimpleAction* quit = g_simple_action_new(std::string(kAppMenuQuitId).c_str(), nullptr);
  g_signal_connect(quit, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer self) {
                     static_cast<Desktop*>(self)->lifecycle_->on_menu_item(kAppMenuQuitId);
                   }),
                   this);
  g_action_map_add_action(G_ACTION_MAP(app_), G_ACTION(quit));
  // The application's action map keeps its own reference, so the local one is released; the same
  // holds for the two menus below.
  g_object_unref(quit);
  // The action is registered under its bare name, but menus and shortcuts address the
  // application's actions with the "app." prefix. Without it the menu item would be disabled and
  // Ctrl+Q would do nothing.
  const std::string action = "app." + std::string(kAppMenuQuitId);
  const char* accels[] = {"<Primary>q", nullptr};
  gtk_application_set_accels_for_action(app_, action.c_str(), accels);

  GMenu* bar = g_menu_new();
  GMenu* submenu = g_menu_new();
  g_menu_append(submenu, "Quit Virelant", action.c_str());
  g_menu_append_submenu(bar, kTitle, G_MENU_MODEL(submenu));
  gtk_application_set_menubar(app_, G_MENU_MODEL(bar));
  g_object_unref(submenu);
  g_object_unref(bar);
}

// Turns off one of WebKit's features by its identifier.
void disable_feature(WebKitSettings* settings, std::string_view identifier) {
  // The list is owned here and must be released, while its features are borrowed from it. An
  // identifier unknown to the installed WebKit matches nothing and is passed over silently.
  WebKitFeatureList* features = webkit_settings_get_all_features();
  for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
    WebKitFeature* feature = webkit_feature_list_get(features, i);
    if (identifier == webkit_feature_get_identifier(feature))
      webkit_settings_set_feature_enabled(settings, feature, FALSE);
  }
  webkit_feature_list_unref(features);
}

// The panel is text, buttons and one QR image: it is drawn without the GPU
// (where there is none, WebKit's accelerated drawing renders through Mesa's
// software rasteriser, some 100 MiB of buffers in the web process), and
// nothing it never uses is switched on: media, audio, speech, WebGL,
// cameras, WebRTC, a back-forward cache.
void leave_out_what_the_panel_never_uses(WebKitSettings* settings) {
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_enable_2d_canvas_acceleration(settings, FALSE);
  webkit_settings_set_enable_webgl(settings, FALSE);
  webkit_settings_set_enable_media(settings, FALSE);
  webkit_settings_set_enable_mediasource(settings, FALSE);
  webkit_settings_set_enable_media_stream(settings, FALSE);
  webkit_settings_set_enable_media_capabilities(settings, FALSE);
  webkit_settings_set_enable_encrypted_media(settings, FALSE);
  webkit_settings_set_enable_webrtc(settings, FALSE);
  webkit_settings_set_enable_webaudio(settings, FALSE);
  webkit_settings_set_enable_page_cache(settings, FALSE);
  disable_feature(settings, "SpeechSynthesisAPI");
  // A hidden page's timers would otherwise wait for the next whole second:
  // the panel's polls keep their own rhythm while the window is closed.
  disable_feature(settings, "HiddenPageDOMTimerThrottling");
}

void Desktop::build_window() {
  WebKitWebContext* context = webkit_web_context_new();
  // One page from memory: no cache of its resources, no spelling dictionaries.
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_set_spell_checking_enabled(context, FALSE);
  // The scheme must be registered before the page is loaded at the end of this function. The
  // constant is copied into a std::string because a string view does not promise the closing null
  // that the C call needs; the other constants below are copied for the same reason.
  webkit_web_context_register_uri_scheme(context, std::string(kPanelScheme).c_str(), on_scheme, nullptr,
                                         nullptr);
  // Secure, and allowed the CORS fetches that module scripts make of their own origin.
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kPanelScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kPanelScheme).c_str());
  // WebKitWebDriver may drive the runner's window.
  if (options_.runner) webkit_web_context_set_automation_allowed(context, TRUE);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const std::string script(invoke_script());
  // Injected at document start, so the page's own scripts find the call function already there.
  // Frames inside the page do not get it.
  WebKitUserScript* invoke =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, invoke);
  webkit_user_script_unref(invoke);
  const std::string handler(kMessageHandler);
  // The signal is connected before the handler is registered, so no message can arrive unheard.
  // The detail after "::" limits it to messages for this one handler.
  g_signal_connect(content, ("script-message-with-reply-received::" + handler).c_str(),
                   G_CALLBACK(on_page_call), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, handler.c_str(), nullptr);

  const std::string policy(kContentSecurityPolicy);
  // The context, the content manager and the policy can be given only at construction, hence
  // g_object_new with properties. The view keeps its own references to the two objects, so the
  // local ones are released right after.
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                       content, "default-content-security-policy", policy.c_str(), nullptr));
  g_object_unref(content);
  g_object_unref(context);
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  leave_out_what_the_panel_never_uses(settings);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);

  window_ = gtk_application_window_new(app_);
  gtk_widget_set_name(window_, "main");
  gtk_window_set_title(GTK_WINDOW(window_), kTitle);
  gtk_window_set_default_size(GTK_WINDOW(window_), 1280, 900);
  GdkGeometry minimum{};
  minimum.min_width = 960;
  minimum.min_height = 700;
  // The window opens at 1280 by 900 and can be shrunk to 960 by 700 but no further.
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &minimum, GDK_HINT_MIN_SIZE);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), nullptr);
  g_signal_connect(window_, "hide", G_CALLBACK(on_hide), this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(on_focus_in), this);
  // Loading comes last, because the page needs the scheme, the injected script, the message
  // handler and the navigation rules in place.
  webkit_web_view_load_uri(view_, (std::string(kPanelOrigin) + "index.html").c_str());
}

// Closing window "main" hides it; the application keeps running.
gboolean Desktop::on_delete(GtkWidget* widget, GdkEvent*, gpointer) {
  gtk_widget_hide(widget);
  // TRUE stops GTK's default handler, which would destroy the window; window_ and view_ stay valid
  // for the next show_window.
  return TRUE;
}

// The page and its polls keep running behind a hidden window. What the
// toolkits freed once the window's surfaces went (WebKit lets go of its
// drawing a moment after the view is hidden) goes back to the system.
void Desktop::on_hide(GtkWidget*, gpointer self) {
  auto& desktop = *static_cast<Desktop*>(self);
  // Hiding again within the five seconds restarts the wait, so at most one trim is pending.
  if (desktop.trim_source_ != 0) g_source_remove(desktop.trim_source_);
  desktop.trim_source_ = g_timeout_add_seconds(
      5,
      [](gpointer data) -> gboolean {
        auto& d = *static_cast<Desktop*>(data);
        // The source ends with this call, so its id is cleared first; otherwise a later hide, or
        // the end of run(), would try to remove a source that is gone.
        d.trim_source_ = 0;
        // The window may have been shown again during the wait; its memory is then in use and the
        // trim is skipped.
        if (!gtk_widget_get_visible(d.window_)) malloc_trim(0);
        return G_SOURCE_REMOVE;
      },
      self);
}

gboolean Desktop::on_focus_in(GtkWidget*, GdkEvent*, gpointer self) {
  auto& desktop = *static_cast<Desktop*>(self);
  if (desktop.lifecycle_) desktop.lifecycle_->on_run_event(RunEvent::Focused);
  // FALSE lets GTK go on with its own focus handling.
  return FALSE;
}

gboolean Desktop::on_signal(gpointer self) {
  // GLib calls this from the main loop and not inside the signal handler itself, so ordinary code
  // may run here.
  static_cast<Desktop*>(self)->request_exit(0);
  // The source stays installed: if the lifecycle turns down this exit, the next SIGTERM or SIGINT
  // asks again.
  return G_SOURCE_CONTINUE;
}

void Desktop::on_scheme(WebKitURISchemeRequest* request, gpointer) {
  const auto asset =
      panel_asset(webkit_uri_scheme_request_get_uri(request), desktop_panel::embedded_panel_assets());
  if (!asset) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The stream neither copies nor frees the bytes, so the embedded asset must stay in memory until
  // WebKit has read it.
  GInputStream* stream = g_memory_input_stream_new_from_data(
      asset->bytes.data(), static_cast<gssize>(asset->bytes.size()), nullptr);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->bytes.size()));
  const std::string type(asset->content_type);
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // The same policy that the view has as its default is also sent with every asset that is served.
  soup_message_headers_append(headers, "Content-Security-Policy",
                              std::string(kContentSecurityPolicy).c_str());
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// Only the panel's own pages load; a clicked web link opens in the user's
// browser; every other navigation and every new window is refused.
gboolean Desktop::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer) {
  // FALSE leaves responses to WebKit's default. The return has to come before the cast below,
  // which holds only for navigation and new-window decisions.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string_view target = uri != nullptr ? uri : "";
  // The type is tested as well as the address: a new window is refused even for a panel page.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_panel_page(target)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // Both a clicked link and a user gesture are required, so a navigation that a script starts by
  // itself opens no browser.
  if (webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
      webkit_navigation_action_is_user_gesture(action) && is_web_link(target)) {
    const std::string link(target);
    // The link is passed as a single argument and no shell reads it, so characters such as "&" in
    // a query have no special meaning.
    gchar* argv[] = {const_cast<gchar*>("xdg-open"), const_cast<gchar*>(link.c_str()), nullptr};
    const auto flags = static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL |
                                                G_SPAWN_STDERR_TO_DEV_NULL);
    // A failed start is ignored, as the null error argument shows. GLib reaps the child itself
    // because the flags do not ask to leave that to the caller.
    g_spawn_async(nullptr, argv, nullptr, flags, nullptr, nullptr, nullptr, nullptr);
  }
  // Reached for clicked web links too: the browser opens them and the panel stays on its page.
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

gboolean Desktop::on_page_call(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                               gpointer self) {
  auto& desktop = *static_cast<Desktop*>(self);
  if (!jsc_value_is_string(value)) {
    webkit_script_message_reply_return_error_message(reply, "Malformed command call.");
    // TRUE tells WebKit that the reply has been dealt with or, as at the end of this function,
    // will be given later.
    return TRUE;
  }
  gchar* text = jsc_value_to_string(value);
  const std::string message(text);
  g_free(text);
  // The answer may come after this handler has returned, so the script context and the reply each
  // get an extra reference. The callback below gives both back and must therefore run exactly
  // once: without a call they would leak, and a second call would release them too often.
  JSCContext* js = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  webkit_script_message_reply_ref(reply);
  handle_page_call(*desktop.dispatcher_, message, [js, reply](std::string answer) {
    // The answer may arrive on another thread, while the JavaScript and WebKit calls belong on the
    // main one.
    post_main([js, reply, answer = std::move(answer)] {
      JSCValue* result = jsc_value_new_string(js, answer.c_str());
      webkit_script_message_reply_return_value(reply, result);
      g_object_unref(result);
      webkit_script_message_reply_unref(reply);
      g_object_unref(js);
    });
  });
  return TRUE;
}

void Desktop::page_eval(std::string script, CommandDispatcher::Resolver resolve) {
  // The C callback can carry only a pointer, so the resolver moves to the heap. The -1 below says
  // that the script ends at its null character.
  auto* pending = new CommandDispatcher::Resolver(std::move(resolve));  // owned by the callback
  webkit_web_view_call_async_javascript_function(
      view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        // Takes ownership back at once, so the resolver is freed on both ways out of the callback.
        std::unique_ptr<CommandDispatcher::Resolver> done(static_cast<CommandDispatcher::Resolver*>(data));
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (value == nullptr) {
          // The message is copied before the error that holds it is freed.
          const std::string text = error != nullptr ? error->message : "The script failed.";
          if (error != nullptr) g_error_free(error);
          (*done)(std::unexpected(Value(text)));
          return;
        }
        gchar* json = jsc_value_to_json(value, 0);
        // Starts as null, which remains the answer when the result has no JSON form. Text that the
        // strict parser refuses also ends as null, so the resolver gets an error only when the
        // script itself failed.
        std::expected<Value, base::JsonError> answer = Value(nullptr);
        if (json != nullptr) {
          answer = base::parse_json_strict<Value>(json);
          g_free(json);
        }
        g_object_unref(value);
        (*done)(answer ? std::move(*answer) : Value(nullptr));
      },
      pending);
}

int Desktop::run() {
  // The order follows the needs: the state is built from the login items, and the commands further
  // down take the state, the login and the dispatcher.
  items_ = options_.login_items ? options_.login_items() : make_xdg_login_items();
  state_.emplace(supervision::Services::system(items_));
  login_.emplace();
  dispatcher_.emplace(runtime_.executor());
  // The window is looked up when the dialog asks for it, because it is not built until activation.
  folder_chooser_->set(make_folder_chooser_dialog(
      post_main, [this] { return window_ != nullptr ? GTK_WINDOW(window_) : nullptr; }));
  // The presence of a test binder decides the environment name passed to the commands.
  add_desktop_commands(*dispatcher_, *state_, *login_, items_,
                       options_.add_test_commands ? "development" : "production", folder_chooser_);

  // With this flag GTK does not look for a running instance to hand the activation to; the account
  // lock is already held by the time this runs.
  app_ = gtk_application_new(kAppId, G_APPLICATION_NON_UNIQUE);
  g_signal_connect(app_, "activate", G_CALLBACK(on_activate), this);
  signal_sources_[0] = g_unix_signal_add(SIGTERM, on_signal, this);
  signal_sources_[1] = g_unix_signal_add(SIGINT, on_signal, this);
  g_application_hold(G_APPLICATION(app_));  // a hidden window keeps the application
  // GTK gets a fixed program name and no arguments, so it never interprets the real command line.
  // The array is writable because the call takes plain char pointers.
  char program[] = "virelant-desktop";
  char* argv[] = {program, nullptr};
  g_application_run(G_APPLICATION(app_), 1, argv);
  // The timer and the signal sources hold a raw pointer to this object, so they are removed before
  // it goes.
  if (trim_source_ != 0) g_source_remove(trim_source_);
  for (const guint source : signal_sources_) {
    if (source != 0) g_source_remove(source);
  }

  // After a failed start some parts were never made; they are passed as null pointers, while the
  // dispatcher and the run time exist by now in every case.
  run_exit_sequence({.front = runner_ ? &*runner_ : nullptr,
                     .lifecycle = lifecycle_ ? &*lifecycle_ : nullptr,
                     .tray_loop = tray_loop_ ? &*tray_loop_ : nullptr,
                     .dispatcher = *dispatcher_,
                     .runtime = runtime_},
                    exit_code_);
  // Reset by hand so that the front end and the tray icon end before the application object is
  // released; as plain members they would outlive it.
  runner_.reset();
  indicator_.reset();
  g_object_unref(app_);
  return exit_code_;
}

}  // namespace

// The temporary pointer lives until the end of the full expression, so the object is destroyed
// only after run() has returned its status.
int run_desktop(DesktopOptions options) { return std::make_unique<Desktop>(std::move(options))->run(); }

}  // namespace virelant::desktop_shell
