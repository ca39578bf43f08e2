// The one window: a GTK window holding the web view that shows the page, with the
// command bridge, the navigation rules and the events to the page.
#pragma once
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <string>

#include "shell/lifecycle.hpp"

namespace krl::shell {

// A weak hold on the web view, shared with answers and events that arrive later from
// worker threads. Read and cleared on the main thread only.
class ViewLink {
public:
    explicit ViewLink(WebKitWebView* view);
    ~ViewLink();
    ViewLink(const ViewLink&) = delete;
    ViewLink& operator=(const ViewLink&) = delete;
    // A new reference to the view, or null once the window has gone.
    WebKitWebView* get();
    void forget();

private:
    GWeakRef ref_;
};

// Main thread only.
class MainWindow {
public:
    // `context` carries the page's scheme; `automation` makes the view one that WebDriver
    // may drive. The page's calls, the end of its web process and the window's end are
    // reported to `events` until the window is destroyed; the user's request to close it
    // is put to `events` first, which may keep the window for the moment.
    MainWindow(WebKitWebContext* context, bool automation, GList* icons, WindowEvents& events);
    // Destroys the window without reporting it.
    ~MainWindow();
    MainWindow(const MainWindow&) = delete;
    MainWindow& operator=(const MainWindow&) = delete;

    // Loads the start page and shows the window.
    void open();
    // Brings the window to the front (shown again if it was minimised), for the launch
    // with this start-up notification id ("" when it had none).
    void present(const std::string& startup_id);
    // Loads the start page again (after the page's web process ended).
    void load_start_page();
    // Destroys the window (if it still exists).
    void close();

    WebKitWebView* view() const { return view_; }
    const std::shared_ptr<ViewLink>& link() const { return link_; }

private:
    static gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                               MainWindow* self);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     MainWindow* self);
    static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                                    MainWindow* self);
    static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, MainWindow* self);
    static gboolean on_delete(GtkWidget*, GdkEvent*, MainWindow* self);
    static void on_destroy(GtkWidget*, MainWindow* self);

    GtkWidget* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    std::shared_ptr<ViewLink> link_;
    WindowEvents* events_;  // null once the window is being destroyed by its owner
};

// True for an address under the page's own origin.
bool is_own_page(const char* uri);

}  // namespace krl::shell
