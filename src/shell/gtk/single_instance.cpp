#include "shell/gtk/single_instance.hpp"

#include <cstdlib>

#include "manager/base/app_info.hpp"
#include "manager/base/tunables.hpp"

namespace krl::shell {

namespace {

// The desktop's interface for starting an application that is already running, at the
// path GLib's applications use: /com/kavrel/pluginsmanager for com.kavrel.pluginsmanager.
constexpr const char* kInterface = "org.freedesktop.Application";
constexpr const char* kIntrospection = R"(<node>
  <interface name="org.freedesktop.Application">
    <method name="Activate"><arg type="a{sv}" name="platform_data" direction="in"/></method>
  </interface>
</node>)";

using tunables::kAnswerMilliseconds;

std::string object_path() {
    std::string path = "/" + std::string(kAppIdentifier);
    for (char& c : path)
        if (c == '.') c = '/';
    return path;
}

// org.freedesktop.DBus.RequestName's answers.
constexpr guint32 kPrimaryOwner = 1;
constexpr guint32 kAlreadyOwner = 4;
constexpr guint32 kDoNotQueue = 4;

GVariant* call_bus(GDBusConnection* bus, const char* method, GVariant* parameters, const char* reply_type) {
    return g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                       method, parameters, G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NONE,
                                       kAnswerMilliseconds, nullptr, nullptr);
}

}  // namespace

SingleInstance::~SingleInstance() { release(); }

bool SingleInstance::other_copy_runs(std::function<void(const std::string& startup_id)> show) {
    show_ = std::move(show);
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus_) return false;  // no session bus: every launch is on its own
    const std::string name(kAppIdentifier);
    const std::string path = object_path();

    // The object first, so that no launch finds the name without it.
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    static const GDBusInterfaceVTable vtable{on_call, nullptr, nullptr, {}};
    object_ = g_dbus_connection_register_object(bus_, path.c_str(), node->interfaces[0], &vtable, this, nullptr,
                                                nullptr);
    g_dbus_node_info_unref(node);
    if (GVariant* reply = call_bus(bus_, "RequestName", g_variant_new("(su)", name.c_str(), kDoNotQueue), "(u)")) {
        guint32 answer = 0;
        g_variant_get(reply, "(u)", &answer);
        g_variant_unref(reply);
        owner_ = answer == kPrimaryOwner || answer == kAlreadyOwner;
        if (owner_) return false;
    } else {
        return false;  // the bus does not answer: on our own
    }
    // Another copy holds the name: ask it to show its window, as a desktop would.
    if (object_) g_dbus_connection_unregister_object(bus_, object_);
    object_ = 0;
    GVariantBuilder data;
    g_variant_builder_init(&data, G_VARIANT_TYPE("a{sv}"));
    if (const char* startup = std::getenv("DESKTOP_STARTUP_ID"); startup && *startup)
        g_variant_builder_add(&data, "{sv}", "desktop-startup-id", g_variant_new_string(startup));
    GVariant* reply = g_dbus_connection_call_sync(bus_, name.c_str(), path.c_str(), kInterface, "Activate",
                                                  g_variant_new("(a{sv})", &data), nullptr, G_DBUS_CALL_FLAGS_NONE,
                                                  kAnswerMilliseconds, nullptr, nullptr);
    if (!reply) return false;  // it did not answer (hung, or closing): open a window after all
    g_variant_unref(reply);
    return true;
}

void SingleInstance::release() {
    if (!bus_) return;
    if (object_) g_dbus_connection_unregister_object(bus_, object_);
    object_ = 0;
    if (owner_) {
        const std::string name(kAppIdentifier);
        if (GVariant* reply = call_bus(bus_, "ReleaseName", g_variant_new("(s)", name.c_str()), "(u)"))
            g_variant_unref(reply);
        owner_ = false;
    }
    g_object_unref(bus_);
    bus_ = nullptr;
    show_ = nullptr;
}

void SingleInstance::on_call(GDBusConnection*, const char*, const char*, const char*, const char* method,
                             GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<SingleInstance*>(data);
    std::string startup_id;
    if (g_strcmp0(method, "Activate") == 0) {
        GVariant* platform = g_variant_get_child_value(parameters, 0);
        const char* id = nullptr;
        if (g_variant_lookup(platform, "desktop-startup-id", "&s", &id) && id) startup_id = id;
        g_variant_unref(platform);
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
    if (self->show_) self->show_(startup_id);
}

}  // namespace krl::shell
