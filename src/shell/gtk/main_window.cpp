#include "shell/gtk/main_window.hpp"

#include <gdk/gdkx.h>

#include <memory>
#include <string_view>

#include "shell/bridge_script.hpp"
#include "shell/command_bridge.hpp"
#include "shell/page_address.hpp"
#include "shell/shell_config.hpp"

namespace krl::shell {

namespace {

// One call of the page waiting for its answer. Created, answered and deleted on the main
// thread; a worker only hands the answer over.
class PendingReply {
public:
    PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
        : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}
    ~PendingReply() {
        if (reply_) finish(false, "the command ended without an answer");
        g_object_unref(context_);
    }
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;

    // The promise lives in the page's process: answering it touches no widget, so it is
    // safe even when the window has gone meanwhile (the answer is then dropped there).
    void finish(bool ok, const std::string& text) {
        if (!reply_) return;
        if (ok) {
            JSCValue* value = jsc_value_new_string(context_, text.c_str());
            webkit_script_message_reply_return_value(reply_, value);
            g_object_unref(value);
        } else {
            webkit_script_message_reply_return_error_message(reply_, text.c_str());
        }
        webkit_script_message_reply_unref(reply_);
        reply_ = nullptr;
    }

private:
    WebKitScriptMessageReply* reply_;
    JSCContext* context_;
};

std::string string_property(JSCValue* object, const char* name, bool& ok) {
    JSCValue* value = jsc_value_object_get_property(object, name);
    std::string text;
    ok = value && jsc_value_is_string(value);
    if (ok) {
        char* chars = jsc_value_to_string(value);
        text = chars ? chars : "";
        g_free(chars);
    }
    if (value) g_object_unref(value);
    return text;
}

// Hands an address to the desktop's opener (the user's browser or mail program). Quiet
// on failure: the page stays as it was.
void open_outside(const char* uri) {
    const char* argv[] = {"xdg-open", uri, nullptr};
    GError* error = nullptr;
    if (!g_spawn_async(nullptr, const_cast<char**>(argv), nullptr,
                       GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL),
                       nullptr, nullptr, nullptr, &error))
        g_clear_error(&error);
}

bool keeps_menu_item(WebKitContextMenuAction action) {
    switch (action) {
        case WEBKIT_CONTEXT_MENU_ACTION_COPY:
        case WEBKIT_CONTEXT_MENU_ACTION_CUT:
        case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
        case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
        case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
        case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
        case WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD:
        case WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_TO_CLIPBOARD:
        case WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS:
        case WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND:
        case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING:
        case WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING:
        case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_GRAMMAR:
        case WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS:
        case WEBKIT_CONTEXT_MENU_ACTION_UNICODE:
            return true;
        default:
            return false;
    }
}

}  // namespace

bool is_own_page(const char* uri) { return uri && is_page_address(uri); }

ViewLink::ViewLink(WebKitWebView* view) { g_weak_ref_init(&ref_, view); }
ViewLink::~ViewLink() { g_weak_ref_clear(&ref_); }
WebKitWebView* ViewLink::get() {
    gpointer view = g_weak_ref_get(&ref_);
    return view ? WEBKIT_WEB_VIEW(view) : nullptr;
}
void ViewLink::forget() { g_weak_ref_set(&ref_, nullptr); }

MainWindow::MainWindow(WebKitWebContext* context, bool automation, GList* icons, WindowEvents& events)
    : events_(&events) {
    const std::string channel(bridge_channel_name());
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(content, channel.c_str(), nullptr);
    g_signal_connect(content, ("script-message-with-reply-received::" + channel).c_str(), G_CALLBACK(on_message), this);
    const std::string own_pages = std::string(kPageOrigin) + "/*";
    const char* allow[] = {own_pages.c_str(), nullptr};
    // WebKit's script message handler of the bridge's name; its postMessage answers with a
    // promise of the reply.
    const std::string source = bridge_script(
        "((channel) => channel && channel.postMessage.bind(channel))"
        "(window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers[name])");
    WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);

    // Drawing on the processor: the page is one plain document, and without a GL
    // compositor the web process needs about 70 MiB less and its first frame never waits
    // for shaders to compile (seconds on a machine that has only software GL).
    WebKitSettings* settings = webkit_settings_new_with_settings(
        "enable-developer-extras", FALSE, "javascript-can-open-windows-automatically", FALSE,
        "enable-back-forward-navigation-gestures", FALSE, "default-charset", "utf-8", "hardware-acceleration-policy",
        WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER, nullptr);
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                                         "settings", settings, "is-controlled-by-automation", gboolean(automation),
                                         nullptr));
    g_object_unref(content);
    g_object_unref(settings);
    link_ = std::make_shared<ViewLink>(view_);

    const GdkRGBA background{kBackgroundRed, kBackgroundGreen, kBackgroundBlue, 1.0};
    webkit_web_view_set_background_color(view_, &background);
    // The smallest inner size: the view asks for it and the window cannot go below it.
    gtk_widget_set_size_request(GTK_WIDGET(view_), kMinimumWidth, kMinimumHeight);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(view_, "context-menu", G_CALLBACK(on_context_menu), this);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
    g_signal_connect_swapped(view_, "close", G_CALLBACK(+[](MainWindow* self) { self->close(); }), this);

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), std::string(kWindowTitle).c_str());
    gtk_window_set_default_size(GTK_WINDOW(window_), kInitialWidth, kInitialHeight);
    if (icons) gtk_window_set_icon_list(GTK_WINDOW(window_), icons);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
    g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
}

MainWindow::~MainWindow() {
    events_ = nullptr;
    close();
}

void MainWindow::open() {
    load_start_page();
    gtk_widget_show_all(window_);
    gtk_widget_grab_focus(GTK_WIDGET(view_));
}

void MainWindow::present(const std::string& startup_id) {
    if (!window_) return;
    // The launch's id lets the desktop hand the focus over (its focus-stealing guard would
    // otherwise only mark the window as wanting attention).
    GdkDisplay* display = gtk_widget_get_display(window_);
    if (!startup_id.empty() && GDK_IS_X11_DISPLAY(display))
        gdk_x11_display_set_startup_notification_id(display, startup_id.c_str());
    gtk_window_present(GTK_WINDOW(window_));
}

void MainWindow::load_start_page() {
    if (view_) webkit_web_view_load_uri(view_, std::string(kStartPage).c_str());
}

void MainWindow::close() {
    if (window_) gtk_widget_destroy(window_);
}

gboolean MainWindow::on_delete(GtkWidget*, GdkEvent*, MainWindow* self) {
    // TRUE keeps the window: the lifecycle ends it once the page has had its say.
    return self->events_ && !self->events_->close_requested();
}

void MainWindow::on_destroy(GtkWidget*, MainWindow* self) {
    self->link_->forget();
    self->view_ = nullptr;
    self->window_ = nullptr;
    if (self->events_) self->events_->closed();
}

gboolean MainWindow::on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                                MainWindow* self) {
    if (!self->view_ || !is_own_page(webkit_web_view_get_uri(self->view_))) {
        webkit_script_message_reply_return_error_message(reply, std::string(kForeignPageText).c_str());
        return TRUE;
    }
    bool name_ok = false, args_ok = false;
    std::string name, args;
    if (jsc_value_is_object(message)) {
        name = string_property(message, "name", name_ok);
        args = string_property(message, "args", args_ok);
    }
    if (!name_ok || !args_ok) {
        webkit_script_message_reply_return_error_message(reply, std::string(kMalformedCallText).c_str());
        return TRUE;
    }
    if (!self->events_) {
        webkit_script_message_reply_return_error_message(reply, declined_call_text(name).c_str());
        return TRUE;
    }
    auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(message));
    self->events_->call(name, std::move(args), [pending](bool ok, const std::string& text) { pending->finish(ok, text); });
    return TRUE;
}

gboolean MainWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                      MainWindow*) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        // Nothing is ever downloaded into the program's window.
        if (!webkit_response_policy_decision_is_mime_type_supported(WEBKIT_RESPONSE_POLICY_DECISION(decision))) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        return FALSE;
    }
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const bool own = is_own_page(uri);
    if (own && type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    // The window shows only the program's own page (and never a second window). A link
    // the user follows to another address opens in the user's browser instead.
    const bool by_user = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED ||
                         webkit_navigation_action_is_user_gesture(action);
    if (!own && by_user && uri && is_browser_address(uri)) open_outside(uri);
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

gboolean MainWindow::on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                                     MainWindow*) {
    // Only editing items: no reload, back, "open in new window" or inspector.
    GList* items = g_list_copy(webkit_context_menu_get_items(menu));
    for (GList* it = items; it; it = it->next) {
        auto* item = WEBKIT_CONTEXT_MENU_ITEM(it->data);
        if (!webkit_context_menu_item_is_separator(item) &&
            !keeps_menu_item(webkit_context_menu_item_get_stock_action(item)))
            webkit_context_menu_remove(menu, item);
    }
    g_list_free(items);
    // Separators only between kept items.
    bool previous_was_separator = true;
    items = g_list_copy(webkit_context_menu_get_items(menu));
    for (GList* it = items; it; it = it->next) {
        auto* item = WEBKIT_CONTEXT_MENU_ITEM(it->data);
        const bool separator = webkit_context_menu_item_is_separator(item);
        if (separator && (previous_was_separator || !it->next)) {
            webkit_context_menu_remove(menu, item);
            continue;
        }
        previous_was_separator = separator;
    }
    g_list_free(items);
    GList* left = webkit_context_menu_get_items(menu);
    if (left && webkit_context_menu_item_is_separator(WEBKIT_CONTEXT_MENU_ITEM(g_list_last(left)->data)))
        webkit_context_menu_remove(menu, WEBKIT_CONTEXT_MENU_ITEM(g_list_last(left)->data));
    return webkit_context_menu_get_n_items(menu) == 0;  // TRUE: show no menu at all
}

void MainWindow::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                           MainWindow* self) {
    // Ended on purpose by the program itself: nothing to bring back.
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API || !self->events_) return;
    // A crash or the system's memory guard: the lifecycle decides whether the page comes back.
    self->events_->page_ended(PageEnd::renderer_exited);
}

}  // namespace krl::shell
