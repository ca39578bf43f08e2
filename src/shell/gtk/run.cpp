// Start-up and the event loop of the GTK window shell.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib-unix.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "manager/base/app_info.hpp"
#include "platform/platform.hpp"
#include "shell/bridge_script.hpp"
#include "shell/gtk/main_thread.hpp"
#include "shell/gtk/main_window.hpp"
#include "shell/gtk/page_scheme.hpp"
#include "shell/page_files.hpp"
#include "shell/shell.hpp"
#include "shell/shell_config.hpp"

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

// What workers may ask of the window, carried over to the main thread.
class GtkPageChannel final : public PageChannel {
public:
    GtkPageChannel(std::shared_ptr<ViewLink> link, GMainLoop* loop) : link_(std::move(link)), loop_(g_main_loop_ref(loop)) {}
    ~GtkPageChannel() override { g_main_loop_unref(loop_); }

    void send_event(const std::string& event, const std::string& payload_json) override {
        post_to_main([link = link_, script = event_delivery_script(event, payload_json)] {
            WebKitWebView* view = link->get();
            if (!view) return;  // the window has gone: nobody to tell
            if (is_own_page(webkit_web_view_get_uri(view)))
                webkit_web_view_evaluate_javascript(view, script.c_str(), gssize(script.size()), nullptr, nullptr,
                                                    nullptr, nullptr, nullptr);
            g_object_unref(view);
        });
    }

    void request_exit() override {
        GMainLoop* loop = g_main_loop_ref(loop_);
        post_to_main([loop] {
            g_main_loop_quit(loop);
            g_main_loop_unref(loop);
        });
    }

private:
    std::shared_ptr<ViewLink> link_;
    GMainLoop* loop_;
};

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
Folders web_data_folders(const char* data_dir) {
    if (data_dir && *data_dir) {
        std::filesystem::path base = std::filesystem::absolute(data_dir);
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

}  // namespace

int run(int argc, char** argv, const ShellContent& content, const HandlerFactory& make_handler) {
    g_set_prgname(std::string(kProgramName).c_str());
    g_set_application_name(std::string(kProductName).c_str());

    gboolean automation = FALSE;
    gchar* data_dir = nullptr;
    GOptionEntry options[] = {
        {"automation", 0, 0, G_OPTION_ARG_NONE, &automation, "Let WebKit's WebDriver drive the window", nullptr},
        {"data-dir", 0, 0, G_OPTION_ARG_FILENAME, &data_dir, "Keep the window's web data (local storage) in DIR",
         "DIR"},
        {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr},
    };
    // GTK reads its GL setting while its options are parsed.
    GlProbesOff no_gl_probes;
    // The options first (GTK's own among them), then the display: each failure has its
    // own reason.
    GOptionContext* parser = g_option_context_new(nullptr);
    g_option_context_add_main_entries(parser, options, nullptr);
    g_option_context_add_group(parser, gtk_get_option_group(FALSE));
    GError* error = nullptr;
    const bool parsed = g_option_context_parse(parser, &argc, &argv, &error);
    g_option_context_free(parser);
    std::unique_ptr<gchar, decltype(&g_free)> data_dir_owner(data_dir, g_free);
    if (!parsed) {
        std::string reason = error ? error->message : "the command line cannot be read";
        g_clear_error(&error);
        return fail_to_start(reason);
    }
    if (!gtk_init_check(&argc, &argv)) return fail_to_start(display_problem());
    if (argc > 1) return fail_to_start(std::string("unexpected argument \"") + argv[1] + "\"");

    const Folders folders = web_data_folders(data_dir);
    for (const auto& folder : {folders.data, folders.cache}) {
        if (auto error = platform::create_folders(folder, true))
            return fail_to_start("cannot create the folder " + folder.string() + ": " + platform::os_error_text(error));
    }

    WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
        "base-data-directory", folders.data.c_str(), "base-cache-directory", folders.cache.c_str(), nullptr);
    no_gl_probes.hide_egl();
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
    no_gl_probes.restore_egl();
    g_object_unref(data);
    // A small memory cache: without one, the scripts the parser fetches ahead of time are
    // thrown away and fetched again when their turn comes.
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_BROWSER);
    if (automation) webkit_web_context_set_automation_allowed(context, TRUE);
    const PageFiles page_files(content.page);
    register_page_scheme(context, page_files);

    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    GList* icons = load_icons(content.icons);
    auto window = std::make_unique<MainWindow>(context, automation, icons);
    // The web process is started from the main loop: by the time it reports anything, it
    // has read the environment.
    if (WebKitWebView* view = window->link()->get()) {
        const auto gl_read = +[](GlProbesOff* probes) { probes->restore_all(); };
        g_signal_connect_swapped(view, "load-changed", G_CALLBACK(gl_read), &no_gl_probes);
        g_signal_connect_swapped(view, "web-process-terminated", G_CALLBACK(gl_read), &no_gl_probes);
        g_object_unref(view);
    }
    g_list_free_full(icons, g_object_unref);
    window->set_on_closed([loop] { g_main_loop_quit(loop); });
    if (automation)
        g_signal_connect_data(context, "automation-started", G_CALLBACK(on_automation_started),
                              new SharedLink(window->link()), free_link, GConnectFlags(0));

    // An interrupt or a polite kill ends the program the same way as closing the window.
    const auto quit_on_signal = +[](gpointer loop) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_CONTINUE;
    };
    const guint sigint = g_unix_signal_add(SIGINT, quit_on_signal, loop);
    const guint sigterm = g_unix_signal_add(SIGTERM, quit_on_signal, loop);

    int status = 0;
    {
        GtkPageChannel channel(window->link(), loop);
        CommandHandlers handlers;
        try {
            handlers = make_handler(channel);
        } catch (const std::exception& e) {
            status = fail_to_start(e.what());
        }
        if (status == 0) {
            window->set_handler(handlers.invoke);
            window->open();
            g_main_loop_run(loop);
        }
        // The grace counts from here: taking the window down is part of it.
        const auto calls_must_stop_by = std::chrono::steady_clock::now() + kClosingGrace;
        // In order: the window goes first (later answers and events find no view), then the
        // running calls are stopped, then the workers are joined, then whatever they
        // handed over is run. A call that does not stop in time (one waiting on a silent
        // server) is left: the program ends without it.
        window.reset();
        if (handlers.close && !handlers.close(calls_must_stop_by)) {
            std::cout.flush();
            std::cerr.flush();
            std::_Exit(status);
        }
        handlers = {};
        drain_main();
    }
    g_source_remove(sigint);
    g_source_remove(sigterm);
    g_object_unref(context);
    drain_main();
    g_main_loop_unref(loop);
    return status;
}

}  // namespace krl::shell
