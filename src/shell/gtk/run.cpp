// Start-up and the event loop of the GTK window shell.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib-unix.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "manager/base/app_info.hpp"
#include "platform/platform.hpp"
#include "shell/bridge_script.hpp"
#include "shell/gtk/main_thread.hpp"
#include "shell/gtk/main_window.hpp"
#include "shell/gtk/page_scheme.hpp"
#include "shell/gtk/single_instance.hpp"
#include "shell/lifecycle.hpp"
#include "shell/page_files.hpp"
#include "shell/shell.hpp"
#include "shell/shell_config.hpp"
#include "shell/shell_options.hpp"

namespace krl::shell {

namespace {

int fail_to_start(const std::string& reason) {
    std::cerr << kStartFailurePrefix << reason << std::endl;
    return 1;
}

// Why GTK could not open a display, in words a user can act on.
std::string display_problem() {
    const char* x11 = g_getenv("DISPLAY");
    const char* wayland = g_getenv("WAYLAND_DISPLAY");
    if ((!x11 || !*x11) && (!wayland || !*wayland)) return "there is no display to open the window on";
    const char* name = gdk_get_display_arg_name();
    if (!name) name = (x11 && *x11) ? x11 : wayland;
    return std::string("cannot open display ") + name;
}

GList* load_icons(std::span<const embed::File> files) {
    GList* icons = nullptr;
    for (const auto& file : files) {
        GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
        if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(file.data.data()), file.data.size(),
                                    nullptr) &&
            gdk_pixbuf_loader_close(loader, nullptr)) {
            if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader))
                icons = g_list_append(icons, g_object_ref(pixbuf));
        } else {
            gdk_pixbuf_loader_close(loader, nullptr);
        }
        g_object_unref(loader);
    }
    return icons;
}

// The window never draws with OpenGL: the page is painted on the processor (see the
// view's settings). Left alone, GTK (when it opens the display, here and again in the
// web process) and WebKit (when the context is made) would each load and start the
// system's GL driver only to find out what it can do: on a machine with software GL that
// is a large part of the time before the page can start loading. While those steps run,
// the probes are told there is no GL. WebKit's probe is let through again before the
// web process starts, as that process does draw with EGL; GTK's setting is put back once
// the web process has read it. A value the user set is left as it is.
class GlProbesOff {
public:
    GlProbesOff() { hide("GDK_GL", "disable"); }
    ~GlProbesOff() { restore_all(); }
    GlProbesOff(const GlProbesOff&) = delete;
    GlProbesOff& operator=(const GlProbesOff&) = delete;

    // Only on X11, where WebKit is known to fall back cleanly to shared memory.
    void hide_egl() {
        if (GDK_IS_X11_DISPLAY(gdk_display_get_default())) hide(kEglVendors, "/dev/null");
    }
    void restore_egl() { restore(kEglVendors); }
    void restore_all() {
        while (!hidden_.empty()) restore(hidden_.back());
    }

private:
    static constexpr const char* kEglVendors = "__EGL_VENDOR_LIBRARY_FILENAMES";

    void hide(const char* name, const char* value) {
        if (g_getenv(name)) return;
        g_setenv(name, value, TRUE);
        hidden_.push_back(name);
    }
    void restore(const char* name) {
        for (auto it = hidden_.begin(); it != hidden_.end(); ++it) {
            if (std::string_view(*it) != name) continue;
            g_unsetenv(name);
            hidden_.erase(it);
            return;
        }
    }
    std::vector<const char*> hidden_;
};

struct Folders {
    std::filesystem::path data;
    std::filesystem::path cache;
};

// The web view's own data (the page's local storage): one folder per user under the XDG
// data folder, or the folder given with --data-dir.
Folders web_data_folders(const std::optional<std::string>& data_dir) {
    if (data_dir) {
        std::filesystem::path base = std::filesystem::absolute(*data_dir);
        return {base, base / "cache"};
    }
    const std::string id(kAppIdentifier);
    return {std::filesystem::path(g_get_user_data_dir()) / id, std::filesystem::path(g_get_user_cache_dir()) / id};
}

using SharedLink = std::shared_ptr<ViewLink>;

void free_link(gpointer data, GClosure*) { delete static_cast<SharedLink*>(data); }

WebKitWebView* automation_view(WebKitAutomationSession*, SharedLink* link) {
    // The driver works in the one window the program has. The window holds the view; the
    // signal hands it over without a reference of its own.
    WebKitWebView* view = (*link)->get();
    if (view) g_object_unref(view);
    return view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, SharedLink* link) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, std::string(kProgramName).c_str());
    unsigned major = 0, minor = 0, micro = 0;
    if (std::sscanf(std::string(kAppVersion).c_str(), "%u.%u.%u", &major, &minor, &micro) == 3)
        webkit_application_info_set_version(info, guint64(major), guint64(minor), guint64(micro));
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect_data(session, "create-web-view", G_CALLBACK(automation_view), new SharedLink(*link), free_link,
                          GConnectFlags(0));
}

// The window's hooks over GTK: the main loop is the GLib default main context's.
class GtkBackend final : public WindowBackend {
public:
    GtkBackend(const ShellOptions& options, const ShellContent& content, GlProbesOff& gl_probes)
        : options_(options), page_files_(content.page), icons_(load_icons(content.icons)), gl_probes_(gl_probes),
          loop_(g_main_loop_new(nullptr, FALSE)) {}
    ~GtkBackend() override {
        window_.reset();
        if (context_) g_object_unref(context_);
        g_list_free_full(icons_, g_object_unref);
        g_main_loop_unref(loop_);
    }

    bool hand_over_to_running_copy() override {
        return single_.other_copy_runs([this](const std::string& startup_id) {
            if (window_) window_->present(startup_id);
        });
    }
    std::optional<std::string> open(WindowEvents& events) override {
        // The display only now: a second launch hands over without opening one.
        if (!gtk_init_check(nullptr, nullptr)) return display_problem();
        if (auto error = make_context()) return error;
        make_window(events);
        window_->open();
        return std::nullopt;
    }
    void run_loop() override { g_main_loop_run(loop_); }
    void quit() override { g_main_loop_quit(loop_); }
    void destroy() override {
        single_.release();
        window_.reset();
    }
    void post(std::function<void()> work) override { post_to_main(std::move(work)); }
    void post_after(std::chrono::milliseconds delay, std::function<void()> work) override {
        post_to_main_after(delay, std::move(work));
    }
    void drain() override { drain_main(); }
    void run_script(const std::string& script) override {
        WebKitWebView* view = window_ ? window_->view() : nullptr;
        if (view && is_own_page(webkit_web_view_get_uri(view)))
            webkit_web_view_evaluate_javascript(view, script.c_str(), gssize(script.size()), nullptr, nullptr, nullptr,
                                                nullptr, nullptr);
    }
    void reload() override {
        if (window_) window_->load_start_page();
    }
    // WebKitGTK has no browser process of its own that can end apart from the page's:
    // loading the page again is the whole recovery.
    void recreate() override { reload(); }

    GMainLoop* loop() const { return loop_; }

private:
    // The web view's context over the data folders, with the page's scheme.
    std::optional<std::string> make_context() {
        const Folders folders = web_data_folders(options_.data_dir);
        for (const auto& folder : {folders.data, folders.cache}) {
            if (auto error = platform::create_folders(folder, true))
                return "cannot create the folder " + folder.string() + ": " + platform::os_error_text(error);
        }
        WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
            "base-data-directory", folders.data.c_str(), "base-cache-directory", folders.cache.c_str(), nullptr);
        gl_probes_.hide_egl();
        context_ = webkit_web_context_new_with_website_data_manager(data);
        gl_probes_.restore_egl();
        g_object_unref(data);
        // A small memory cache: without one, the scripts the parser fetches ahead of time
        // are thrown away and fetched again when their turn comes.
        webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_BROWSER);
        if (options_.automation) webkit_web_context_set_automation_allowed(context_, TRUE);
        register_page_scheme(context_, page_files_);
        return std::nullopt;
    }

    void make_window(WindowEvents& events) {
        window_ = std::make_unique<MainWindow>(context_, options_.automation, icons_, events);
        // The web process is started from the main loop: by the time it reports anything,
        // it has read the environment.
        if (WebKitWebView* view = window_->link()->get()) {
            const auto gl_read = +[](GlProbesOff* probes) { probes->restore_all(); };
            g_signal_connect_swapped(view, "load-changed", G_CALLBACK(gl_read), &gl_probes_);
            g_signal_connect_swapped(view, "web-process-terminated", G_CALLBACK(gl_read), &gl_probes_);
            g_object_unref(view);
        }
        if (options_.automation)
            g_signal_connect_data(context_, "automation-started", G_CALLBACK(on_automation_started),
                                  new SharedLink(window_->link()), free_link, GConnectFlags(0));
    }

    const ShellOptions options_;
    const PageFiles page_files_;
    GList* icons_;
    WebKitWebContext* context_ = nullptr;
    GlProbesOff& gl_probes_;
    GMainLoop* loop_;
    SingleInstance single_;
    std::unique_ptr<MainWindow> window_;
};

}  // namespace

int run(int argc, char** argv, const ShellContent& content, const HandlerFactory& make_handler) {
    g_set_prgname(std::string(kProgramName).c_str());
    g_set_application_name(std::string(kProductName).c_str());

    // GTK reads its GL setting while its options are parsed.
    GlProbesOff no_gl_probes;
    // GTK takes its own options (--display and the like) out of the command line; the
    // program's are read from what is left. The display is opened with the window.
    gtk_parse_args(&argc, &argv);
    const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    const ParsedOptions parsed = parse_shell_options(arguments);
    if (!parsed.error.empty()) return fail_to_start(parsed.error);

    RunOutcome outcome;
    {
        GtkBackend backend(parsed.options, content, no_gl_probes);
        // An interrupt or a polite kill ends the program the same way as closing the window.
        const auto quit_on_signal = +[](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_CONTINUE;
        };
        const guint sigint = g_unix_signal_add(SIGINT, quit_on_signal, backend.loop());
        const guint sigterm = g_unix_signal_add(SIGTERM, quit_on_signal, backend.loop());
        outcome = run_window(backend, make_handler);
        g_source_remove(sigint);
        g_source_remove(sigterm);
    }
    drain_main();
    if (!outcome.failure.empty()) return fail_to_start(outcome.failure);
    return outcome.status;
}

}  // namespace krl::shell
