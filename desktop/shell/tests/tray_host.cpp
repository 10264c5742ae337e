/*
 * Stands in for a desktop panel's tray in tests. SessionBus spawns a dbus-daemon and exports its
 * address. FakeTrayHost connects to that bus, takes the StatusNotifierWatcher name and serves the
 * watcher interface itself. A registering item is written straight into the host's fields through
 * the Watcher pointers, and the host then reads that item's properties and dbusmenu layout and
 * sends click events back. Every D-Bus call is sent asynchronously and waited for by pumping the
 * GLib main context, so a tray in the same thread keeps answering and registrations arrive only
 * while some call pumps.
 */
#include "desktop/shell/tests/tray_host.hpp"

#include "desktop/shell/tests/x_session.hpp"

#include <csignal>
#include <cstdlib>
#include <stdexcept>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace kestrovane::desktop::shell::testing {
namespace {

// Introspection data for the watcher; only its first interface is registered.
constexpr const char* watcher_xml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

// Points into the FakeTrayHost's own fields, so a registration updates the host directly; the host
// must outlive the registered object.
struct Watcher {
    std::string* service;
    std::string* path;
    int* refusals_left;
};

void handle_method(GDBusConnection* connection, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                   GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* host = static_cast<Watcher*>(data);
    // While refusals remain, each item registration gets a D-Bus error and is not recorded. With
    // refusals 1, the first item is turned away and the next one is recorded.
    if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0 && *host->refusals_left > 0) {
        --*host->refusals_left;
        g_dbus_method_invocation_return_error_literal(invocation, G_DBUS_ERROR, G_DBUS_ERROR_FAILED, "the host is busy");
        return;
    }
    if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
        const gchar* service = nullptr;
        // "&s" borrows the string from parameters, so it must not be freed here.
        g_variant_get(parameters, "(&s)", &service);
        // An item names either its object path on the caller's connection or a bus name.
        if (service[0] == '/') {
            *host->service = sender;
            *host->path = service;
        } else {
            *host->service = service;
            *host->path = "/StatusNotifierItem";
        }
        // The signal carries the service and path joined, e.g. ":1.7" and "/org/x" give
        // ":1.7/org/x". A null destination sends it to every listener.
        g_dbus_connection_emit_signal(connection, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                      "StatusNotifierItemRegistered",
                                      g_variant_new("(s)", (*host->service + *host->path).c_str()), nullptr);
    }
    // RegisterStatusNotifierHost, and an item registration once recorded, get an empty success
    // reply.
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* handle_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                              GError**, gpointer data) {
    auto* host = static_cast<Watcher*>(data);
    // Every property read is answered; any name other than these two gets the item list.
    if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
    if (g_strcmp0(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
    GVariantBuilder items;
    g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
    // The list is empty until an item registers and then holds only the latest one.
    if (!host->service->empty()) g_variant_builder_add(&items, "s", (*host->service + *host->path).c_str());
    return g_variant_builder_end(&items);
}

// No setter is given, so the watcher's properties are read-only.
const GDBusInterfaceVTable watcher_vtable{handle_method, handle_get_property, nullptr, {}};

}  // namespace

SessionBus::SessionBus() {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) throw std::runtime_error("pipe failed");
    // The daemon writes its address to the pipe's write end, named by number. The child inherits
    // that descriptor because posix_spawnp is given no file actions.
    std::string print_address = "--print-address=" + std::to_string(pipe_fds[1]);
    char* argv[] = {const_cast<char*>("dbus-daemon"), const_cast<char*>("--session"), const_cast<char*>("--nofork"),
                    print_address.data(), nullptr};
    if (posix_spawnp(&daemon_, argv[0], nullptr, nullptr, argv, environ) != 0) {
        throw std::runtime_error("cannot start dbus-daemon");
    }
    ::close(pipe_fds[1]);
    // Reads one byte at a time up to the first newline; the address is the first line the daemon
    // prints.
    char c = 0;
    while (::read(pipe_fds[0], &c, 1) == 1 && c != '\n') address_.push_back(c);
    ::close(pipe_fds[0]);
    // An empty address means the daemon ended, or printed a newline, before any address.
    if (address_.empty()) throw std::runtime_error("dbus-daemon gave no address");
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
}

SessionBus::~SessionBus() {
    ::kill(daemon_, SIGTERM);
    int status = 0;
    ::waitpid(daemon_, &status, 0);
}

FakeTrayHost::FakeTrayHost(const std::string& bus_address, int refusals) : refusals_left_(refusals) {
    GError* error = nullptr;
    // With these two flags the connection authenticates as a client and registers with the message
    // bus, which gives it a unique name.
    connection_ = g_dbus_connection_new_for_address_sync(
        bus_address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (connection_ == nullptr) {
        // The error message is copied before the error is freed.
        const std::string text = error->message;
        g_clear_error(&error);
        throw std::runtime_error("cannot connect to the session bus: " + text);
    }
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(watcher_xml, nullptr);
    // The Watcher is allocated here and deleted by the destroy callback when the object is
    // unregistered.
    registration_id_ = g_dbus_connection_register_object(connection_, "/StatusNotifierWatcher", node->interfaces[0],
                                                         &watcher_vtable, new Watcher{&item_service_, &item_path_, &refusals_left_},
                                                         [](gpointer data) { delete static_cast<Watcher*>(data); },
                                                         nullptr);
    g_dbus_node_info_unref(node);
    // Flag 4 is DBUS_NAME_FLAG_DO_NOT_QUEUE: if the name is already owned, the request fails
    // instead of waiting in line.
    GVariant* reply = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                           g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u /* do not queue */));
    guint32 result = 0;
    if (reply != nullptr) {
        g_variant_get(reply, "(u)", &result);
        g_variant_unref(reply);
    }
    // A reply of 1 means primary owner. A failed call leaves result at 0, so a failed call and any
    // other answer both throw.
    if (result != 1) throw std::runtime_error("cannot own the StatusNotifier watcher's name");
}

FakeTrayHost::~FakeTrayHost() {
    // Unregistering runs before the connection closes, and it frees the Watcher.
    if (registration_id_ != 0) g_dbus_connection_unregister_object(connection_, registration_id_);
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
}

GVariant* FakeTrayHost::call(const std::string& destination, const std::string& path, const std::string& interface,
                             const std::string& method, GVariant* parameters) {
    // The completion callback fills this struct through the data pointer. Its error field points
    // at last_error_, which is overwritten only when a call fails and is never cleared.
    struct Pending {
        bool done = false;
        GVariant* reply = nullptr;
        std::string* error;
    } pending{false, nullptr, &last_error_};
    g_dbus_connection_call(
        connection_, destination.c_str(), path.c_str(), interface.c_str(), method.c_str(), parameters, nullptr,
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* p = static_cast<Pending*>(data);
            GError* error = nullptr;
            // The reply is null when error is set, so a failed call returns null to the caller.
            p->reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
            if (error != nullptr) {
                *p->error = error->message;
                g_clear_error(&error);
            }
            p->done = true;
        },
        &pending);
    // Pumping the default main context dispatches this reply and also any calls to a tray in the
    // same thread.
    pump_until([&pending] { return pending.done; });
    return pending.reply;
}

bool FakeTrayHost::wait_for_item(std::chrono::milliseconds limit) {
    // The item is recorded by handle_method, which runs only while the main context is pumped
    // here.
    return pump_until([this] { return !item_service_.empty(); }, limit);
}

std::optional<std::string> FakeTrayHost::item_property(const std::string& name) {
    // Reads the property with the standard Properties.Get, on the service and path the item
    // registered with.
    GVariant* reply = call(item_service_, item_path_, "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", "org.kde.StatusNotifierItem", name.c_str()));
    if (reply == nullptr) return std::nullopt;
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    std::string text;
    // Strings and object paths come back as their text. Any other type is printed in GVariant text
    // form, e.g. a boolean as "true".
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)) {
        text = g_variant_get_string(value, nullptr);
    } else {
        gchar* printed = g_variant_print(value, FALSE);
        text = printed;
        g_free(printed);
    }
    g_variant_unref(value);
    g_variant_unref(reply);
    return text;
}

std::vector<TrayMenuEntry> FakeTrayHost::menu() {
    std::vector<TrayMenuEntry> entries;
    // The Menu property names the object path of the item's dbusmenu; without it the menu is
    // empty.
    const auto menu_path = item_property("Menu");
    if (!menu_path) return entries;
    const char* properties[] = {"label", "enabled", "visible", "shortcut", nullptr};
    // GetLayout from root id 0 with depth 1 returns the root and its direct children only, with
    // just the four listed properties.
    GVariant* reply = call(item_service_, *menu_path, "com.canonical.dbusmenu", "GetLayout",
                           g_variant_new("(ii^as)", 0, 1, properties));
    if (reply == nullptr) return entries;
    guint revision = 0;
    GVariant* root = nullptr;
    // The reply is the layout revision and the root node, whose third field holds the children as
    // variants.
    g_variant_get(reply, "(u@(ia{sv}av))", &revision, &root);
    GVariant* children = g_variant_get_child_value(root, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
        GVariant* boxed = g_variant_get_child_value(children, i);
        GVariant* child = g_variant_get_variant(boxed);
        TrayMenuEntry entry;
        GVariant* props = nullptr;
        // Each child is its id, its properties and its own children, which are not read.
        g_variant_get(child, "(i@a{sv}av)", &entry.id, &props, nullptr);
        const gchar* label = nullptr;
        if (g_variant_lookup(props, "label", "&s", &label)) entry.label = label;
        // flag is reset to TRUE for each entry, but the entry keeps its own defaults, so a missing
        // enabled or visible stays true.
        gboolean flag = TRUE;
        if (g_variant_lookup(props, "enabled", "b", &flag)) entry.enabled = flag;
        if (g_variant_lookup(props, "visible", "b", &flag)) entry.visible = flag;
        // The shortcut is kept in printed form, since its value is a nested array rather than
        // plain text.
        if (GVariant* shortcut = g_variant_lookup_value(props, "shortcut", nullptr)) {
            gchar* printed = g_variant_print(shortcut, FALSE);
            entry.shortcut = printed;
            g_free(printed);
            g_variant_unref(shortcut);
        }
        entries.push_back(entry);
        g_variant_unref(props);
        g_variant_unref(child);
        g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(root);
    g_variant_unref(reply);
    return entries;
}

bool FakeTrayHost::click(const std::string& label) {
    // A program registers its icon before its menu is filled in: wait for the item, as a user does.
    std::optional<int> id;
    // Reads the whole menu on every pump until the label shows; when labels repeat, the last match
    // wins.
    pump_until([&] {
        for (const auto& entry : menu()) {
            if (entry.label == label) id = entry.id;
        }
        return id.has_value();
    });
    // The menu path is read again for the event, since menu() does not return it.
    const auto menu_path = item_property("Menu");
    if (!id || !menu_path) return false;
    // Event takes the item id, the event name, a data variant and a timestamp; here the data is
    // int32 0 and the timestamp 0.
    GVariant* reply = call(item_service_, *menu_path, "com.canonical.dbusmenu", "Event",
                           g_variant_new("(isvu)", *id, "clicked", g_variant_new_int32(0), 0u));
    if (reply == nullptr) return false;
    g_variant_unref(reply);
    return true;
}

}  // namespace kestrovane::desktop::shell::testing
