// URL opener, dialog and launch-at-login plug-ins.
#include "shell/plugins.hpp"

#include <future>

#include <gtk/gtk.h>

#include <fmt/format.h>

#include "context/permissions.hpp"
#include "lib/platform/autostart.hpp"

namespace velk_lib::shell {
namespace {

// Opens addresses and folders, shows native dialogs and switches launch at login on behalf of the
// page. The address check sits in open_url; launch_on_main does none, which lets the reveal
// command pass it a file: address. The dialog and autostart plug-ins need a successful init before
// handle, which returns true once it has taken a command and its reply, or false with the reply
// unused. Dialog commands reply later, from the response signal; the others reply before handle
// returns.
std::expected<void, std::string> launch_on_main(const std::string& url) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
    std::string text = error ? error->message : "no application can open it";
    if (error) g_error_free(error);
    return std::unexpected(fmt::format("could not open {}: {}", url, text));
  }
  return {};
}

} // namespace

std::expected<void, std::string> GioUrlOpener::open_url(std::string_view url_view) {
  const std::string url(url_view);
  if (!context::opener_scope_allows(url))
    return std::unexpected(
        fmt::format("not allowed to open {}: only http, https, mailto and tel "
                    "addresses are opened",
                    url));
  GMainContext* main = g_main_context_default();
  // On the main thread the launch has to run directly: waiting below would block the very loop
  // that should run the job.
  if (g_main_context_is_owner(main)) return launch_on_main(url);
  // From a worker: launch on the main thread and wait a bounded time.
  struct Job {
    std::string url;
    std::promise<std::expected<void, std::string>> done;
  };
  // Shared by the waiting thread and the queued callback, so the promise and the address stay
  // valid for whichever finishes last, also when the wait times out.
  auto job = std::make_shared<Job>();
  job->url = url;
  auto future = job->done.get_future();
  // The C callback can carry only one pointer, so a heap-held shared_ptr takes the job across. The
  // destroy notifier deletes it after the callback, which drops that reference.
  auto* holder = new std::shared_ptr<Job>(job);
  g_main_context_invoke_full(
      main, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto& j = *static_cast<std::shared_ptr<Job>*>(data);
        j->done.set_value(launch_on_main(j->url));
        // The job must run once only, since setting the promise a second time would throw.
        return G_SOURCE_REMOVE;
      },
      holder, [](gpointer data) { delete static_cast<std::shared_ptr<Job>*>(data); });
  // A timeout gives up the wait, not the job: the address may still open later, with its result
  // read by nobody. Leaving here does not block, because a future taken from a promise does not
  // wait in its destructor.
  if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
    return std::unexpected(fmt::format("could not open {}: the window did not answer", url));
  return future.get();
}

// The listener sits on the window in the bubbling phase, so handlers on the page's elements run
// first and can cancel the click. It climbs from the clicked node because that may be an image or
// span inside the link. The default action is cancelled only after the scheme has matched, so
// other links keep their normal navigation. A rejected request is dropped silently.
std::string link_click_script() {
  return R"js((function () {
  var schemes = { "http:": 1, "https:": 1, "mailto:": 1, "tel:": 1 };
  window.addEventListener("click", function (e) {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
    var node = e.target;
    while (node && !(node.tagName && node.tagName.toLowerCase() === "a")) node = node.parentNode;
    if (!node || !node.href) return;
    if (!(node.target === "_blank" || e.ctrlKey || e.shiftKey)) return;
    var url;
    try { url = new URL(node.href, window.location.href); } catch (err) { return; }
    if (!schemes[url.protocol]) return;
    e.preventDefault();
    window.webkit.messageHandlers.velk
      .postMessage({ cmd: "plugin:opener|open_url", args: { url: url.href } })
      .catch(function () {});
  });
})();)js";
}

namespace {

// A missing key and a value of another type both give none. The key is tested before it is read
// because operator[] on a const json object must not be given an absent key.
std::optional<std::string> text_arg(const nlohmann::json& args, const char* key) {
  if (!args.is_object() || !args.contains(key) || !args[key].is_string()) return std::nullopt;
  return args[key].get<std::string>();
}

// Only a JSON true counts; 1 or the text "true" gives false.
bool flag_arg(const nlohmann::json& args, const char* key) {
  return args.is_object() && args.contains(key) && args[key].is_boolean() && args[key].get<bool>();
}

// The opener is used without a null check, so the factory must be given a real one. Init also
// publishes the same object in the app, so both share one opener.
class OpenerPlugin final : public Plugin {
public:
  explicit OpenerPlugin(std::shared_ptr<UrlOpener> opener) : opener_(std::move(opener)) {}
  std::string_view name() const override { return "opener"; }
  std::expected<void, std::string> init(Shell& shell) override {
    shell.app().url_opener = opener_;
    return {};
  }
  bool handle(std::string_view command, const nlohmann::json& args, CommandReply reply) override {
    if (command == "open_url") {
      auto url = text_arg(args, "url");
      if (!url) {
        reply(std::unexpected(std::string("plugin:opener|open_url needs a text `url`")));
        return true;
      }
      auto opened = opener_->open_url(*url);
      reply(opened ? Outcome(nullptr) : Outcome(std::unexpected(opened.error())));
      return true;
    }
    if (command == "reveal_item_in_dir") {
      auto path = text_arg(args, "path");
      if (!path) {
        reply(std::unexpected(std::string("plugin:opener|reveal_item_in_dir needs a text `path`")));
        return true;
      }
      // Opens the folder that holds the item in the file manager.
      GFile* file = g_file_new_for_path(path->c_str());
      GFile* parent = g_file_get_parent(file);
      // The root folder has no parent, so "/" itself is opened; "/home/a.txt" opens "/home". The
      // address is passed straight to launch_on_main because open_url refuses file: addresses.
      char* uri = g_file_get_uri(parent ? parent : file);
      auto opened = launch_on_main(uri);
      g_free(uri);
      if (parent) g_object_unref(parent);
      g_object_unref(file);
      reply(opened ? Outcome(nullptr) : Outcome(std::unexpected(opened.error())));
      return true;
    }
    return false;
  }
  std::string page_script() const override { return link_click_script(); }

private:
  std::shared_ptr<UrlOpener> opener_;
};

// Keeps a plain pointer to the shell from init, so the shell must outlive the plug-in. Dialogs are
// shown without a nested loop: handle returns while the dialog is still open.
class DialogPlugin final : public Plugin {
public:
  std::string_view name() const override { return "dialog"; }
  std::expected<void, std::string> init(Shell& shell) override {
    shell_ = &shell;
    return {};
  }
  bool handle(std::string_view command, const nlohmann::json& args, CommandReply reply) override {
    GtkWindow* parent = GTK_WINDOW(shell_->window());
    if (command == "message") {
      auto message = text_arg(args, "message").value_or("");
      auto kind = text_arg(args, "kind").value_or("info");
      GtkMessageType type = kind == "error"     ? GTK_MESSAGE_ERROR
                            : kind == "warning" ? GTK_MESSAGE_WARNING
                                                : GTK_MESSAGE_INFO;
      // The message goes in as an argument of "%s", so percent signs in the page's text are not
      // read as format directives.
      GtkWidget* dialog =
          gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, type, GTK_BUTTONS_OK, "%s", message.c_str());
      if (auto title = text_arg(args, "title")) gtk_window_set_title(GTK_WINDOW(dialog), title->c_str());
      // The response arrives after handle has returned, so the reply moves to the heap and the
      // handler deletes it after use.
      auto* held = new CommandReply(std::move(reply));
      g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint, gpointer data) {
                         auto* r = static_cast<CommandReply*>(data);
                         (*r)(nullptr);
                         delete r;
                         gtk_widget_destroy(GTK_WIDGET(d));
                       }),
                       held);
      gtk_widget_show(dialog);
      return true;
    }
    if (command == "open" || command == "save") {
      const bool save = command == "save";
      const bool directory = flag_arg(args, "directory");
      const bool multiple = flag_arg(args, "multiple");
      // Saving takes precedence: with "save" the directory flag has no effect.
      GtkFileChooserAction action = save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                    : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                : GTK_FILE_CHOOSER_ACTION_OPEN;
      auto title = text_arg(args, "title").value_or(save ? "Save" : "Open");
      GtkFileChooserNative* chooser =
          gtk_file_chooser_native_new(title.c_str(), parent, action, nullptr, nullptr);
      // GTK does not allow multiple selection in save mode. The same condition is stored in Held
      // below, so the shape of the result matches what the user could select.
      gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), multiple && !save);
      gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(chooser), TRUE);
      if (auto path = text_arg(args, "defaultPath")) {
        if (save)
          gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), path->c_str());
        else
          gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), path->c_str());
      }
      struct Held {
        CommandReply reply;
        bool many;
      };
      auto* held = new Held{std::move(reply), multiple && !save};
      g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
                         auto* h = static_cast<Held*>(data);
                         // Stays null when the user cancels, even if several files were allowed.
                         nlohmann::json result = nullptr;
                         if (response == GTK_RESPONSE_ACCEPT) {
                           GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
                           nlohmann::json list = nlohmann::json::array();
                           for (GSList* f = files; f; f = f->next) {
                             list.push_back(static_cast<char*>(f->data));
                             // The JSON list has copied the name, so each string is freed here and
                             // the list nodes afterwards.
                             g_free(f->data);
                           }
                           g_slist_free(files);
                           // With many set, one chosen file still gives an array, ["/a"];
                           // otherwise the result is the plain text "/a".
                           if (h->many)
                             result = list;
                           else if (!list.empty())
                             result = list.front();
                         }
                         h->reply(result);
                         delete h;
                         // A native chooser is not a widget, so no window owns it; this releases
                         // the reference from its creation.
                         g_object_unref(d);
                       }),
                       held);
      gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
      return true;
    }
    return false;
  }

private:
  Shell* shell_ = nullptr;
};

// The manager exists only after init has found the program file, and handle uses it unchecked, so
// a failed init must not be followed by commands. The app's state shares the same manager.
class AutostartPlugin final : public Plugin {
public:
  explicit AutostartPlugin(std::vector<std::string> args) : args_(std::move(args)) {}
  std::string_view name() const override { return "autostart"; }
  std::expected<void, std::string> init(Shell& shell) override {
    const std::filesystem::path target = current_launch_target();
    if (target.empty()) return std::unexpected(std::string("cannot find the running program file"));
    manager_ = std::make_shared<AutostartManager>(shell.app().product_name, target, args_);
    shell.app().state.manage(manager_);
    return {};
  }
  bool handle(std::string_view command, const nlohmann::json&, CommandReply reply) override {
    if (command == "enable" || command == "disable") {
      auto done = command == "enable" ? manager_->enable() : manager_->disable();
      reply(done ? Outcome(nullptr) : Outcome(std::unexpected(done.error())));
      return true;
    }
    if (command == "is_enabled") {
      auto enabled = manager_->is_enabled();
      // Success carries the boolean itself, unlike enable and disable, which answer null.
      reply(enabled ? Outcome(*enabled) : Outcome(std::unexpected(enabled.error())));
      return true;
    }
    return false;
  }

private:
  std::vector<std::string> args_;
  std::shared_ptr<AutostartManager> manager_;
};

} // namespace

std::unique_ptr<Plugin> make_opener_plugin(std::shared_ptr<UrlOpener> opener) {
  return std::make_unique<OpenerPlugin>(std::move(opener));
}
std::unique_ptr<Plugin> make_dialog_plugin() { return std::make_unique<DialogPlugin>(); }
std::unique_ptr<Plugin> make_autostart_plugin(std::vector<std::string> launch_args) {
  return std::make_unique<AutostartPlugin>(std::move(launch_args));
}

} // namespace velk_lib::shell
