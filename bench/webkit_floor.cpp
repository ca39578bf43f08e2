// The least a WebKitGTK window can do before a page's script talks to the program: a window,
// a view drawing on the processor, one inline page whose script posts one message, and one
// line on standard output when that message arrives. None of the program's own work (its
// page files, command table, settings, folders) is in it, and GTK's and WebKit's GL probes
// in this process are turned off as the program turns them off. bench/startup.py times it
// with --against beside the real window: what it takes is what WebKitGTK itself costs on
// the machine, the floor under the program's start and memory.
//   krl-webkit-floor --data-dir DIR     (the same form as the start-up benchmark's program)
#include <cstdio>
#include <cstring>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <string>
#include <webkit2/webkit2.h>

namespace {

constexpr const char* kPage =
    "<!doctype html><html><head><meta charset=utf-8><title>floor</title></head>"
    "<body><p>Ready</p><script>window.webkit.messageHandlers.floor.postMessage('state');</script></body></html>";

void on_message(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer reported) {
    auto* done = static_cast<gboolean*>(reported);
    if (*done) return;
    *done = TRUE;
    std::printf("state answered\n");
    std::fflush(stdout);
}

gboolean quit(gpointer loop) {
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
    std::string data_dir = g_get_tmp_dir();
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--data-dir") == 0) data_dir = argv[i + 1];
    g_setenv("GDK_GL", "disable", FALSE);
    if (!gtk_init_check(nullptr, nullptr)) {
        std::fprintf(stderr, "krl-webkit-floor: cannot open the display\n");
        return 1;
    }
    const std::string cache = data_dir + "/cache";
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
        "base-data-directory", data_dir.c_str(), "base-cache-directory", cache.c_str(), nullptr);
    // As in the program: WebKit's own GL probe in this process is kept from loading the driver.
    const bool hide_egl = !g_getenv("__EGL_VENDOR_LIBRARY_FILENAMES");
    if (hide_egl) g_setenv("__EGL_VENDOR_LIBRARY_FILENAMES", "/dev/null", TRUE);
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
    if (hide_egl) g_unsetenv("__EGL_VENDOR_LIBRARY_FILENAMES");
    g_object_unref(data);

    gboolean reported = FALSE;
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    g_signal_connect(content, "script-message-received::floor", G_CALLBACK(on_message), &reported);
    webkit_user_content_manager_register_script_message_handler(content, "floor");
    WebKitSettings* settings = webkit_settings_new_with_settings(
        "hardware-acceleration-policy", WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER, nullptr);
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                              content, "settings", settings, nullptr));
    g_object_unref(content);
    g_object_unref(settings);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 900, 820);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    webkit_web_view_load_html(view, kPage, "http://floor.invalid/");
    gtk_widget_show_all(window);

    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    g_signal_connect_swapped(window, "destroy", G_CALLBACK(g_main_loop_quit), loop);
    g_unix_signal_add(SIGTERM, quit, loop);
    g_unix_signal_add(SIGINT, quit, loop);
    g_main_loop_run(loop);
    g_main_loop_unref(loop);
    g_object_unref(context);
    return 0;
}
