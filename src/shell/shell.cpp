// GTK and WebKitGTK side of the window shell.
//
// Data flow: the page's requests arrive on the main thread through the
// "velk" script-message handler; after the origin check they go to the
// shell's own event commands, a plug-in, or the command handler. Replies may
// be produced on any thread and are marshalled back to the main thread,
// where the WebKit reply object is answered. Page files come from the asset
// table through the "velk" URI scheme.
#include "shell/shell.hpp"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <fmt/format.h>

#include "util/app_paths.hpp"
#include "context/permissions.hpp"
#include "lib/handler/runtime.hpp"
#include "shell/bridge.hpp"
#include "shell/navigation_policy.hpp"
#include "util/log.hpp"

namespace velk_lib::shell {
namespace fs = std::filesystem;

namespace {

auto logger() { return log::get("velk_lib::shell"); }

// Guards g_hook, which set_automation_hook writes and Impl::open_window reads.
std::mutex g_hook_mutex;
AutomationHook g_hook;

// The per-user cache folder named after the identifier: $XDG_CACHE_HOME or
// ~/.cache (the data folder comes from app_data_dir).
fs::path cache_folder(const std::string& identifier) {
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  // A relative XDG_CACHE_HOME counts as unset, since it would tie the cache to the working
  // directory. With /tmp/c and the identifier app.demo the result is /tmp/c/app.demo.
  if (xdg && *xdg && fs::path(xdg).is_absolute()) return fs::path(xdg) / identifier;
  const char* home = std::getenv("HOME");
  // GLib can still find the home folder in the user database when HOME is not set.
  fs::path base = home && *home ? fs::path(home) : fs::path(g_get_home_dir());
  return base / ".cache" / identifier;
}

} // namespace

// open_window reads the hook once, so it has to be set before Shell::run gets that far; a later
// call does not change a window that is already open.
void set_automation_hook(AutomationHook hook) {
  std::lock_guard lock(g_hook_mutex);
  g_hook = std::move(hook);
}

// The event name is written as a JSON string, which is also a JavaScript string literal, so a
// quote or backslash in it cannot end the literal early. `payload_json` goes in as it stands and
// must already be JSON text: {"a":1} gives detail: {"a":1}. The doubled braces are fmt's escape
// for single ones.
std::string event_dispatch_script(std::string_view event, const std::string& payload_json) {
  const std::string name = nlohmann::json(std::string(kEventPrefix) + std::string(event)).dump();
  return fmt::format("window.dispatchEvent(new CustomEvent({}, {{ detail: {} }}));", name, payload_json);
}

// Holds the GTK and WebKit objects and the static callbacks, which get `this` back as their
// gpointer and pass the call on to a member function. The signals keep that plain pointer, so an
// Impl has to outlive its window and view; ~Shell destroys the window first for that reason.
struct Shell::Impl {
  Shell& shell;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitWebContext* web_context = nullptr;
  WebKitUserContentManager* content = nullptr;
  // open_window fills in the development origin, in development builds only, before the first page
  // loads. Both decide() and receive() judge addresses against this value.
  OwnOrigins own;
  std::atomic<int> exit_code{0};
  // Touched on the main thread only. Once set, on_delete lets the window close without asking the
  // page, and Shell::run does not enter the main loop if it has not done so yet.
  bool exit_requested = false;

  // Listeners of the page since it last loaded, by event name.
  std::multimap<std::string, std::uint64_t, std::less<>> listeners;
  // Keeps counting when `listeners` is cleared, so an id handed to an earlier document cannot name
  // a listener of the present one.
  std::uint64_t next_listener = 1;

  explicit Impl(Shell& s) : shell(s) {}

  // ---- asset scheme -------------------------------------------------------

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self) {
    static_cast<Impl*>(self)->serve(request);
  }

  // Finishes the request in either case: with the asset and status 200, or with a short text and
  // status 404. An address that yields no key skips the table lookup and ends as a 404.
  void serve(WebKitURISchemeRequest* request) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const char* path = webkit_uri_scheme_request_get_path(request);
    std::optional<std::string> key;
    // The check uses a default OwnOrigins instead of `own`, so the development origin does not
    // count as an address of the asset table.
    if (is_own_origin(uri ? uri : "", OwnOrigins{}) || origin_of(uri ? uri : "") == std::nullopt)
      key = asset_key_for_path(path ? path : "");
    std::optional<std::vector<std::uint8_t>> bytes;
    if (key && shell.context_ && shell.context_->assets) bytes = shell.context_->assets->get(*key);

    const bool found = bytes.has_value();
    std::string body_text = found ? std::string() : std::string("not found");
    // g_bytes_new copies the data, so the response does not depend on the local buffers after this
    // function returns.
    GBytes* body =
        found ? g_bytes_new(bytes->data(), bytes->size()) : g_bytes_new(body_text.data(), body_text.size());
    const gsize size = g_bytes_get_size(body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
    if (found) {
      webkit_uri_scheme_response_set_status(response, 200, "OK");
      // `bytes` is only filled when `key` is set, so `*key` is valid whenever `found` is true.
      webkit_uri_scheme_response_set_content_type(response, std::string(mime_type_for(*key)).c_str());
    } else {
      webkit_uri_scheme_response_set_status(response, 404, "Not Found");
      webkit_uri_scheme_response_set_content_type(response, "text/plain");
      logger()->debug("no asset for {}", uri ? uri : "");
    }
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type",
                                found ? std::string(mime_type_for(*key)).c_str() : "text/plain");
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", std::string(kAppOrigin).c_str());
    // Keeps WebKit from storing page files, so a reload is answered from the asset table again.
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    webkit_uri_scheme_response_set_http_headers(response, headers); // takes ownership
    webkit_uri_scheme_request_finish_with_response(request, response);
    // The response keeps its own reference to the stream, and the stream one to the bytes, so only
    // the local references are dropped here. The headers are not among them because the response
    // took them over.
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(body);
  }

  // ---- navigation ---------------------------------------------------------

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self) {
    return static_cast<Impl*>(self)->decide(decision, type);
  }

  // TRUE means the decision was made here; FALSE leaves it to WebKit's default, which goes ahead.
  // Requests for a new window are refused before the address is classified, so even the app's own
  // pages cannot open one.
  gboolean decide(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
      // Nothing is ever downloaded: a response the view cannot show is dropped.
      auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      if (!webkit_response_policy_decision_is_mime_type_supported(response)) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      return FALSE;
    }
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const std::string url = webkit_uri_request_get_uri(request) ? webkit_uri_request_get_uri(request) : "";

    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      logger()->warn("refused to open a new window for {}", url);
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    // about:blank frames of the page itself inherit its origin; allow them.
    if (url == "about:blank" || url == "about:srcdoc") return FALSE;
    switch (classify_navigation(url, own)) {
      case NavigationVerdict::allow:
        return FALSE;
      case NavigationVerdict::open_externally:
        // The view stays on its page while the address goes to the system's handler. Without a
        // url_opener the default-built result counts as success, so the click has no effect and
        // nothing is logged.
        webkit_policy_decision_ignore(decision);
        if (auto opened = shell.app_->url_opener ? shell.app_->url_opener->open_url(url)
                                                 : std::expected<void, std::string>();
            !opened)
          logger()->warn("could not open {}: {}", url, opened.error());
        return TRUE;
      case NavigationVerdict::refuse:
        logger()->warn("refused navigation to {}", url.substr(0, 200));
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    return FALSE;
  }

  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
    return nullptr; // no new windows, ever
  }

  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
    // A new document starts without listeners.
    if (event == WEBKIT_LOAD_COMMITTED) static_cast<Impl*>(self)->listeners.clear();
  }

  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                        gpointer self) {
    logger()->error("the page's web process ended ({})", static_cast<int>(reason));
    // The page that would answer a close request is gone with its process. With the list empty,
    // on_delete lets the user close the window.
    static_cast<Impl*>(self)->listeners.clear();
  }

  // ---- window -------------------------------------------------------------

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    if (impl->exit_requested) return FALSE;
    // With no listener for the close event nobody would react to it and the window could not be
    // closed. FALSE lets GTK destroy the window instead, which leads to on_destroy and ends the
    // main loop.
    if (impl->listeners.find(kCloseRequested) == impl->listeners.end()) return FALSE;
    impl->shell.emit(kCloseRequested, nullptr);
    return TRUE; // the page decides; it ends the program with quit_app
  }

  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer self) {
    static_cast<Impl*>(self)->shell.emit(kFocus, nullptr);
    return FALSE;
  }

  // The widgets are going away, so the pointers in both Impl and Shell are cleared: emit() then
  // drops its events, receive() refuses commands and ~Shell does not destroy the window twice.
  // gtk_main_quit is only valid while a loop runs, hence the level check.
  static void on_destroy(GtkWidget*, gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    impl->window = nullptr;
    impl->view = nullptr;
    impl->shell.window_ = nullptr;
    impl->shell.view_ = nullptr;
    if (gtk_main_level() > 0) gtk_main_quit();
  }

  // ---- bridge -------------------------------------------------------------

  struct PendingReply {
    WebKitScriptMessageReply* reply;
    JSCContext* js;
  };

  // Reply channel of one request: callable from any thread, answers once on
  // the main thread.
  CommandReply make_reply(WebKitScriptMessageReply* reply, JSCContext* js) {
    // A command may answer long after on_message has returned, so the reply object and its
    // JavaScript context are referenced here and released when the last copy of the reply function
    // and the last queued job are gone.
    auto pending = std::shared_ptr<PendingReply>(
        new PendingReply{webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(js))},
        [](PendingReply* p) {
          webkit_script_message_reply_unref(p->reply);
          g_object_unref(p->js);
          delete p;
        });
    auto answered = std::make_shared<std::atomic<bool>>(false);
    return [pending, answered](Outcome outcome) {
      // The copies of one reply function share this flag. exchange() returns false to the first
      // caller only, so later answers are dropped, whichever thread they come from.
      if (answered->exchange(true)) return;
      struct Job {
        std::shared_ptr<PendingReply> pending;
        Outcome outcome;
      };
      auto* job = new Job{pending, std::move(outcome)};
      // Called on the main thread, this runs the job at once; from a worker thread, while the main
      // loop runs, it queues the job there. The job owns the outcome, and the last argument
      // deletes it after it has run.
      g_main_context_invoke_full(
          nullptr, G_PRIORITY_DEFAULT,
          [](gpointer data) -> gboolean {
            auto* job = static_cast<Job*>(data);
            if (job->outcome) {
              // Text that is not valid UTF-8 gets replacement characters. The default handler
              // would throw, and the exception would have to pass through GLib's C code.
              const std::string text =
                  job->outcome->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
              JSCValue* value = jsc_value_new_from_json(job->pending->js, text.c_str());
              webkit_script_message_reply_return_value(job->pending->reply, value);
              g_object_unref(value);
            } else {
              webkit_script_message_reply_return_error_message(job->pending->reply,
                                                               job->outcome.error().c_str());
            }
            return G_SOURCE_REMOVE;
          },
          job, [](gpointer data) { delete static_cast<Job*>(data); });
    };
  }

  static gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                             gpointer self) {
    static_cast<Impl*>(self)->receive(message, reply);
    // TRUE tells WebKit that the message was taken; the answer may follow later through the
    // referenced reply object.
    return TRUE;
  }

  void receive(JSCValue* message, WebKitScriptMessageReply* reply) {
    // Made before any check so that each early return below can answer the page; without an answer
    // its promise would stay pending.
    CommandReply answer = make_reply(reply, jsc_value_get_context(message));
    const char* page = view ? webkit_web_view_get_uri(view) : nullptr;
    // Comes before the message is read, so a foreign page gets this error whatever it sent. A view
    // that is already destroyed counts as having no page and is refused too.
    if (!page || !is_own_origin(page, own)) {
      logger()->warn("refused a command from a page that is not the app's own: {}",
                     page ? std::string(page).substr(0, 200) : std::string("(none)"));
      answer(std::unexpected(std::string("the command bridge is only open to the app's own page")));
      return;
    }
    if (!jsc_value_is_object(message)) {
      answer(std::unexpected(std::string("a command request must be an object {cmd, args}")));
      return;
    }
    JSCValue* cmd_value = jsc_value_object_get_property(message, "cmd");
    if (!jsc_value_is_string(cmd_value)) {
      g_object_unref(cmd_value);
      answer(std::unexpected(std::string("a command request needs a text `cmd`")));
      return;
    }
    char* cmd_text = jsc_value_to_string(cmd_value);
    std::string cmd = cmd_text;
    g_free(cmd_text);
    g_object_unref(cmd_value);

    JSCValue* args_value = jsc_value_object_get_property(message, "args");
    // The default when `args` is missing, null or cannot be turned into JSON, so a command without
    // arguments sees {} and not null.
    Payload payload = nlohmann::json::object();
    // WebKit's message passing turns typed arrays into plain objects, so in
    // practice every request arrives as JSON; a raw buffer, should one come
    // through, is a bytes payload.
    if (jsc_value_is_array_buffer(args_value) || jsc_value_is_typed_array(args_value)) {
      gsize length = 0;
      const guint8* data = nullptr;
      if (jsc_value_is_array_buffer(args_value))
        data = static_cast<const guint8*>(jsc_value_array_buffer_get_data(args_value, &length));
      else
        data = static_cast<const guint8*>(jsc_value_typed_array_get_data(args_value, &length));
      // Copies the buffer, because `data` points into memory that belongs to `args_value`, which
      // is released below.
      payload = std::vector<std::uint8_t>(data, data + length);
    } else if (!jsc_value_is_undefined(args_value) && !jsc_value_is_null(args_value)) {
      char* json = jsc_value_to_json(args_value, 0);
      if (json) {
        // With the third argument false, a parse error gives a discarded value instead of an
        // exception.
        auto parsed = nlohmann::json::parse(json, nullptr, false);
        g_free(json);
        if (!parsed.is_discarded()) payload = std::move(parsed);
      }
    }
    g_object_unref(args_value);
    dispatch(cmd, std::move(payload), std::move(answer));
  }

  // Routes by name: without the "plugin:" prefix a command goes to the command handler, otherwise
  // to core_event, core_app or a plug-in. A command that nobody takes is answered with an error,
  // so the page is not left waiting.
  void dispatch(const std::string& cmd, Payload payload, CommandReply answer) {
    if (!cmd.starts_with("plugin:")) {
      // The handler gets a copy of `answer`, which leaves this one usable for the error when
      // handle() returns false.
      if (!shell.handler_ || !shell.handler_->handle(CommandRequest{cmd, std::move(payload)}, answer))
        answer(std::unexpected(command_not_found(cmd)));
      return;
    }
    // Looks at the full command text before it is split, so a refused command reaches neither the
    // built-in commands nor a plug-in.
    const context::PermissionRequest check{cmd, "main", context::OriginKind::local};
    if (!context::permission_allows(check)) {
      answer(std::unexpected(fmt::format("{} not allowed on window \"main\" for this origin", cmd)));
      return;
    }
    const auto bar = cmd.find('|');
    // 7 is the length of "plugin:". For "plugin:event|listen" the bar is at 12, so the plug-in
    // name is the 5 characters "event" and the command is "listen". Without a bar both parts are
    // empty.
    const std::string plugin = cmd.substr(7, bar == std::string::npos ? 0 : bar - 7);
    const std::string command = bar == std::string::npos ? std::string() : cmd.substr(bar + 1);
    // Plug-in commands take JSON only; a bytes payload reaches them as an empty object.
    const nlohmann::json args = std::holds_alternative<nlohmann::json>(payload)
                                    ? std::get<nlohmann::json>(payload)
                                    : nlohmann::json::object();
    // The built-in commands come first. When they do not know the command, a plug-in of the same
    // name may still take it, and plug-ins are tried in the order they were added.
    if (plugin == "event" && core_event(command, args, answer)) return;
    if (plugin == "app" && core_app(command, answer)) return;
    for (auto& p : shell.plugins_)
      if (p->name() == plugin && p->handle(command, args, answer)) return;
    answer(std::unexpected(command_not_found(cmd)));
  }

  bool core_event(const std::string& command, const nlohmann::json& args, CommandReply& answer) {
    // `args` is const, and operator[] on a const JSON object is undefined for a missing key, so
    // contains() has to come before each lookup.
    auto event_name = [&]() -> std::optional<std::string> {
      if (!args.is_object() || !args.contains("event") || !args["event"].is_string()) return std::nullopt;
      return args["event"].get<std::string>();
    };
    if (command == "listen") {
      auto event = event_name();
      if (!event) {
        answer(std::unexpected(std::string("plugin:event|listen needs a text `event`")));
        return true;
      }
      const std::uint64_t id = next_listener++;
      // The same event may be listed several times, each with its own id. The list decides in
      // on_delete whether the page is asked about closing; emit() does not consult it.
      listeners.emplace(*event, id);
      answer(nlohmann::json(id));
      return true;
    }
    if (command == "unlisten") {
      auto event = event_name();
      if (!event || !args.contains("eventId") || !args["eventId"].is_number_unsigned()) {
        answer(std::unexpected(
            std::string("plugin:event|unlisten needs a text `event` and a number `eventId`")));
        return true;
      }
      const auto id = args["eventId"].get<std::uint64_t>();
      // Ids are unique, so the search stops at the first match. An id that is not listed is no
      // error and is answered with null like a successful removal.
      for (auto [it, end] = listeners.equal_range(*event); it != end; ++it)
        if (it->second == id) {
          listeners.erase(it);
          break;
        }
      answer(nullptr);
      return true;
    }
    if (command == "emit" || command == "emit_to") {
      auto event = event_name();
      if (!event) {
        answer(std::unexpected(std::string("plugin:event|emit needs a text `event`")));
        return true;
      }
      // Sends the event back into the page as a window event; without a `payload` its detail is
      // null.
      shell.emit(*event, args.contains("payload") ? args["payload"] : nlohmann::json());
      answer(nullptr);
      return true;
    }
    return false;
  }

  // Returns false for an unknown command or before run() has set the context, and dispatch() then
  // goes on to the plug-ins. The version is joined from its three numbers, so 1, 4 and 2 give
  // "1.4.2".
  bool core_app(const std::string& command, CommandReply& answer) {
    const auto* ctx = shell.context_;
    if (!ctx) return false;
    if (command == "name")
      answer(nlohmann::json(ctx->product_name));
    else if (command == "identifier")
      answer(nlohmann::json(ctx->identifier));
    else if (command == "version")
      answer(nlohmann::json(
          fmt::format("{}.{}.{}", ctx->version.major, ctx->version.minor, ctx->version.patch)));
    else
      return false;
    return true;
  }

  // ---- start --------------------------------------------------------------

  std::expected<void, std::string> open_window(const context::AppContext& ctx) {
    const context::WindowConfig* config = ctx.window("main");
    if (!config) return std::unexpected(std::string("the application context has no window \"main\""));

#ifdef VELK_DEVELOPMENT_BUILD
    own.dev_origin = origin_of(ctx.development.dev_url);
#endif

    // Web-site data (local storage) lives in the data folder so it survives
    // restarts; without a data folder the shell cannot keep its promise.
    auto data_dir = app_data_dir();
    if (!data_dir) return std::unexpected("cannot find the data folder: " + data_dir.error());
    const fs::path data = *data_dir;
    const fs::path cache = cache_folder(ctx.identifier);
    std::error_code ec;
    // A failure here is only logged, and the window still opens.
    fs::create_directories(data / "webview", ec);
    if (ec) logger()->warn("cannot create {}: {}", (data / "webview").string(), ec.message());

    WebKitWebsiteDataManager* data_manager =
        webkit_website_data_manager_new("base-data-directory", (data / "webview").c_str(),
                                        "base-cache-directory", (cache / "webview").c_str(), nullptr);
    web_context = webkit_web_context_new_with_website_data_manager(data_manager);
    // The web context holds its own reference to the data manager.
    g_object_unref(data_manager);
    webkit_web_context_set_cache_model(web_context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    // Registered before the view exists, so the first page can already be served. `this` is passed
    // without a destroy function because Impl owns itself the objects that call back.
    webkit_web_context_register_uri_scheme(web_context, std::string(kAppScheme).c_str(),
                                           &Impl::on_scheme_request, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
    webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kAppScheme).c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kAppScheme).c_str());

    bool automated = false;
    {
      // The lock is held while both callbacks run. The mutex is not recursive, so neither of them
      // may call set_automation_hook.
      std::lock_guard lock(g_hook_mutex);
      if (g_hook.enabled && g_hook.enabled()) {
        // Remembered because the view takes its automation flag as a construction property; it
        // cannot be switched on afterwards.
        automated = true;
        webkit_web_context_set_automation_allowed(web_context, TRUE);
        if (g_hook.attach) g_hook.attach(web_context, shell);
      }
    }

    content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(
        content, std::string(kHandlerName).c_str(), nullptr);
    // The part after "::" is the name of the message handler, so it has to change together with
    // kHandlerName or no request would arrive.
    g_signal_connect(content, "script-message-with-reply-received::velk", G_CALLBACK(&Impl::on_message),
                     this);
    // Plug-in scripts go only into the app's own page.
    const std::string allow = std::string(kAppOrigin) + "/*";
    const char* allow_list[] = {allow.c_str(), nullptr};
    for (auto& plugin : shell.plugins_) {
      // run() has initialised the plug-ins by now, so a script may depend on what init() set up.
      // The scripts run in the top frame only, before the page's own.
      const std::string source = plugin->page_script();
      if (source.empty()) continue;
      WebKitUserScript* script =
          webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
      webkit_user_content_manager_add_script(content, script);
      webkit_user_script_unref(script);
    }

    view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                        "user-content-manager", content, "is-controlled-by-automation",
                                        automated ? TRUE : FALSE, nullptr));
    g_object_unref(content); // the view keeps it
    WebKitSettings* settings = webkit_web_view_get_settings(view);
#ifdef VELK_DEVELOPMENT_BUILD
    webkit_settings_set_enable_developer_extras(settings, TRUE);
#else
    webkit_settings_set_enable_developer_extras(settings, FALSE);
#endif
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);

    // Connected before the first load, so that load already passes decide() and on_load_changed.
    g_signal_connect(view, "decide-policy", G_CALLBACK(&Impl::on_decide_policy), this);
    g_signal_connect(view, "create", G_CALLBACK(&Impl::on_create), this);
    g_signal_connect(view, "load-changed", G_CALLBACK(&Impl::on_load_changed), this);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(&Impl::on_web_process_terminated), this);

    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), config->title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), config->width, config->height);
    // A GTK size request is a minimum, so even a resizable window cannot be made smaller than the
    // configured size.
    gtk_widget_set_size_request(GTK_WIDGET(view), config->width, config->height);
    gtk_window_set_resizable(GTK_WINDOW(window), config->resizable ? TRUE : FALSE);
    gtk_window_set_decorated(GTK_WINDOW(window), config->decorations ? TRUE : FALSE);
    // The icon must be square with 4 bytes per pixel: at size 32 that is 4096 bytes in rows of
    // 128. With any other length the window keeps GTK's default icon, because the pixbuf would
    // read past the data.
    if (ctx.default_window_icon.size() ==
        static_cast<std::size_t>(ctx.default_window_icon_size * ctx.default_window_icon_size * 4)) {
      // Borrowed from the program image; never freed.
      GdkPixbuf* icon = gdk_pixbuf_new_from_data(ctx.default_window_icon.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                 ctx.default_window_icon_size, ctx.default_window_icon_size,
                                                 ctx.default_window_icon_size * 4, nullptr, nullptr);
      gtk_window_set_icon(GTK_WINDOW(window), icon);
      g_object_unref(icon);
    }
    // A new widget has a floating reference, which the window takes here; destroying the window
    // therefore releases the view as well.
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    g_signal_connect(window, "delete-event", G_CALLBACK(&Impl::on_delete), this);
    g_signal_connect(window, "focus-in-event", G_CALLBACK(&Impl::on_focus_in), this);
    g_signal_connect(window, "destroy", G_CALLBACK(&Impl::on_destroy), this);
    shell.window_ = window;
    shell.view_ = view;

    std::string start = std::string(kAppOrigin) + "/" + config->page;
#ifdef VELK_DEVELOPMENT_BUILD
    // Only the value "1" switches to the development server; otherwise a development build also
    // starts from the asset table.
    if (const char* dev = std::getenv("VELK_DEV_SERVER"); dev && *dev && std::string(dev) == "1")
      start = ctx.development.dev_url;
#endif
    webkit_web_view_load_uri(view, start.c_str());
    if (config->visible) gtk_widget_show_all(window);
    if (config->focus) gtk_window_present(GTK_WINDOW(window));
    return {};
  }
};

Shell::Shell(std::shared_ptr<AppHandle> app) : app_(std::move(app)), impl_(std::make_unique<Impl>(*this)) {
  // The callback holds a plain pointer to this Shell, so it must not be called after the Shell is
  // gone, even though others may share the AppHandle.
  app_->request_exit = [this](int code) { request_exit(code); };
}

Shell::~Shell() {
  // The window goes first, while Impl is still alive, because on_destroy writes to both Impl and
  // Shell. The web context is released after the view that uses it.
  if (impl_->window) gtk_widget_destroy(impl_->window);
  if (impl_->web_context) g_object_unref(impl_->web_context);
}

// Has to be called before run(): a plug-in added later gets neither its init() call nor its page
// script.
void Shell::add_plugin(std::unique_ptr<Plugin> plugin) { plugins_.push_back(std::move(plugin)); }

// Replaces an earlier handler. Until one is set, commands without the "plugin:" prefix are
// answered as not found.
void Shell::set_command_handler(CommandHandler handler) { handler_.emplace(std::move(handler)); }

void Shell::emit(std::string_view event, const nlohmann::json& payload) {
  // Before the window is opened and after it is destroyed there is no page, and the event is
  // dropped, not kept for later.
  if (!impl_->view) return;
  const std::string script = event_dispatch_script(event, payload.dump());
  webkit_web_view_evaluate_javascript(impl_->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                      nullptr);
}

// The work is passed to the main thread, so `exit_requested` and the GTK loop are touched there
// only. The code is stored before the loop is told to quit, because run() reads it as soon as
// gtk_main returns.
void Shell::request_exit(int code) {
  struct Job {
    Impl* impl;
    int code;
  };
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_HIGH,
      [](gpointer data) -> gboolean {
        auto* job = static_cast<Job*>(data);
        job->impl->exit_code = job->code;
        job->impl->exit_requested = true;
        if (gtk_main_level() > 0) gtk_main_quit();
        return G_SOURCE_REMOVE;
      },
      new Job{impl_.get(), code}, [](gpointer data) { delete static_cast<Job*>(data); });
}

std::expected<int, std::string> Shell::run(const context::AppContext& context) {
  // Only the address is kept, so the context has to stay alive as long as the shell uses it. The
  // names are copied into the AppHandle before the plug-ins start, so init() can read them.
  context_ = &context;
  app_->identifier = context.identifier;
  app_->product_name = context.product_name;
  // Unlike gtk_init, this returns when there is no display instead of ending the program.
  if (!gtk_init_check(nullptr, nullptr))
    return std::unexpected(std::string("cannot open a display (is DISPLAY or WAYLAND_DISPLAY set?)"));
  if (!app_->runtime) app_->runtime = std::make_shared<Runtime>();
  for (auto& plugin : plugins_) {
    if (auto ok = plugin->init(*this); !ok)
      return std::unexpected(fmt::format("plug-in {} failed to start: {}", plugin->name(), ok.error()));
  }
  if (auto ok = impl_->open_window(context); !ok) return std::unexpected(ok.error());
  // A plug-in's init() may already have asked for the exit. No loop was running then that could be
  // quit, so entering gtk_main now would lose that request.
  if (!impl_->exit_requested && impl_->window) gtk_main();
  // After request_exit the window still exists and is destroyed here; after a normal close
  // on_destroy has already cleared the pointer.
  if (impl_->window) {
    gtk_widget_destroy(impl_->window);
    impl_->window = nullptr;
  }
  return impl_->exit_code.load();
}

} // namespace velk_lib::shell
