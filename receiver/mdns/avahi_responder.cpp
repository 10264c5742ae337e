/*
 * Publishes mDNS records through Avahi's embedded server running on its own threaded poll, for
 * IPv4 only. Each registered service gets its own entry group, and each distinct host name gets
 * one group for its address records, so a name conflict renames each on its own. A host's
 * published addresses are the union of what each of its services' interface filters accepts from
 * the latest interface scan. A netlink socket reports link and address changes, which trigger a
 * rescan and republish only the records whose address set changed or that are marked stale. Public
 * methods take the shutdown mutex and then the poll lock; Avahi's callbacks already run with the
 * poll lock held.
 */
#include "receiver/mdns/avahi_responder.hpp"

#include "core/log.hpp"

#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>
#include <avahi-common/timeval.h>
#include <avahi-core/core.h>
#include <avahi-core/log.h>
#include <avahi-core/publish.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <compare>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

namespace kestrovane::receiver::mdns {
namespace {

constexpr std::string_view log_target = "kestrovane_receiver::rtsp";

// Avahi tells the cause of a failure only in its log, on the thread that made the failing call;
// callers clear this before a call and read it after.
thread_local std::string last_avahi_warning;

void forward_avahi_log(AvahiLogLevel level, const char* text) {
    // Lower Avahi levels are more severe, so this keeps warnings and errors for avahi_error_text.
    // Every message also goes to the debug log.
    if (level <= AVAHI_LOG_WARN) last_avahi_warning = text;
    log::debug(log_target, "mDNS responder", {log::field("message", text)});
}

std::string avahi_error_text(int code) {
    std::string text = avahi_strerror(code);
    // The last warning Avahi logged on this thread is appended in parentheses to its generic error
    // text.
    if (!last_avahi_warning.empty()) text += fmt::format(" ({})", last_avahi_warning);
    return text;
}

std::string without_trailing_dot(std::string_view name) {
    if (name.ends_with('.')) name.remove_suffix(1);
    return std::string(name);
}

// "_airplay._tcp.local." → type "_airplay._tcp", domain "local".
bool split_service_type(std::string_view full_type, std::string& type, std::string& domain) {
    const auto first = full_type.find('.');
    const auto second = first == std::string_view::npos ? first : full_type.find('.', first + 1);
    // The type needs two dots and something after the second one. "_airplay._tcp" and
    // "_airplay._tcp." are both rejected.
    if (second == std::string_view::npos || second + 1 >= full_type.size()) return false;
    type = std::string(full_type.substr(0, second));
    domain = without_trailing_dot(full_type.substr(second + 1));
    return true;
}

// The IPv4 addresses of the interfaces that are up and can multicast: what this responder can use.
std::vector<InterfaceAddress> scan_ipv4_addresses() {
    std::vector<InterfaceAddress> found;
    ifaddrs* list = nullptr;
    // If the interface list cannot be read, no addresses are known, and nothing is published until
    // a later change succeeds in scanning.
    if (getifaddrs(&list) != 0) return found;
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        // IPv6 addresses and entries without an address are skipped.
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
        if ((entry->ifa_flags & IFF_UP) == 0 || (entry->ifa_flags & IFF_MULTICAST) == 0) continue;
        const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
        found.push_back(InterfaceAddress{
            .interface_name = entry->ifa_name,
            .interface_index = if_nametoindex(entry->ifa_name),
            .address = asio::ip::address_v4(ntohl(in->sin_addr.s_addr)),
            .point_to_point = (entry->ifa_flags & IFF_POINTOPOINT) != 0,
        });
    }
    freeifaddrs(list);
    return found;
}

// Collects the names of loopback interfaces for the server's deny list. A set removes duplicates,
// since getifaddrs lists an interface once per address. Returns null if the scan fails, which
// denies no interface.
AvahiStringList* loopback_interface_names() {
    AvahiStringList* names = nullptr;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return names;
    std::set<std::string> seen;
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if ((entry->ifa_flags & IFF_LOOPBACK) != 0 && seen.insert(entry->ifa_name).second) {
            names = avahi_string_list_add(names, entry->ifa_name);
        }
    }
    freeifaddrs(list);
    return names;
}

// A socket told of every link and IPv4 address change, so the records follow them.
int open_address_change_socket() {
    // The socket is non-blocking so that the drain loop in on_address_change stops once the queue
    // is empty.
    const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (fd < 0) return -1;
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR;
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

struct PublishedAddress {
    AvahiIfIndex interface;
    // Host byte order keeps comparisons consistent with accepted(); publish_host converts back
    // with htonl.
    std::uint32_t address;  // host byte order
    // The defaulted ordering lets addresses key a std::set and lets whole sets be compared to
    // detect changes.
    auto operator<=>(const PublishedAddress&) const = default;
};

class AvahiResponder final : public Responder {
public:
    static std::expected<std::unique_ptr<Responder>, std::string> start();

    // shutdown returns early once poll_ is null, so an explicit shutdown followed by destruction
    // is harmless.
    ~AvahiResponder() override { shutdown(); }

    std::expected<void, std::string> register_service(const ServiceRecord& record) override;
    void unregister_service(const std::string& full_name) override;
    void shutdown() override;

private:
    struct Host {
        std::string label;   // first label as now published; changed on a name conflict
        std::string domain;  // e.g. "local"
        AvahiSEntryGroup* group = nullptr;
        std::set<PublishedAddress> published;
        // Set after a failed publish or a rename. It forces the next publish to reset and re-add
        // the records even when the address set is the same.
        bool stale = false;  // publish again even when the addresses did not change
        std::string name() const { return label + "." + domain; }
    };
    struct Service {
        ServiceRecord record;
        std::string type;
        std::string domain;
        std::string instance_name;  // as now published; changed on a name conflict
        AvahiSEntryGroup* group = nullptr;
        std::set<PublishedAddress> published;
        bool stale = false;
    };

    AvahiResponder() = default;

    const AvahiPoll* api() const { return avahi_threaded_poll_get(poll_); }

    // Everything below runs with the poll lock held (Avahi calls back with it held).
    AvahiSEntryGroup* new_entry_group();
    // Returns the interface and address pairs from the current scan that the filter accepts; an
    // empty filter accepts nothing.
    std::set<PublishedAddress> accepted(const InterfaceFilter& filter) const;
    int publish_host(const std::string& key, Host& host);
    int publish_service(Service& service);
    void publish_all();
    void schedule_publish_all();
    void forget_host_if_unused(const std::string& key);
    void on_group_state(AvahiSEntryGroup* group, AvahiEntryGroupState state);
    void on_address_change();

    AvahiThreadedPoll* poll_ = nullptr;
    AvahiServer* server_ = nullptr;
    int address_socket_ = -1;
    AvahiWatch* address_watch_ = nullptr;
    AvahiTimeout* publish_timeout_ = nullptr;
    std::vector<InterfaceAddress> addresses_;
    std::map<std::string, Host> hosts_;        // by host name as requested
    std::map<std::string, Service> services_;  // by full name as requested
    std::mutex shutdown_mutex_;
};

std::expected<std::unique_ptr<Responder>, std::string> AvahiResponder::start() {
    static std::once_flag log_installed;
    // The log hook is process-wide, so it is installed once for all responders.
    std::call_once(log_installed, [] { avahi_set_log_function(forward_avahi_log); });
    last_avahi_warning.clear();

    // The constructor is private, so the object is made with new rather than make_unique. On any
    // early return below, the unique_ptr's destructor runs shutdown.
    std::unique_ptr<AvahiResponder> self(new AvahiResponder);
    self->poll_ = avahi_threaded_poll_new();
    if (self->poll_ == nullptr) return std::unexpected(std::string("cannot create the mDNS event loop"));

    AvahiServerConfig config;
    avahi_server_config_init(&config);
    config.use_ipv4 = 1;
    config.use_ipv6 = 0;
    // Loopback interfaces are denied outright. Point-to-point links are also refused by the server
    // configuration.
    config.deny_interfaces = loopback_interface_names();
    config.allow_point_to_point = 0;
    // Address records (with their reverse-lookup records) published by the server itself clash
    // with an avahi-daemon on the same machine; this responder publishes its own, per service host.
    config.publish_addresses = 0;
    config.publish_hinfo = 0;
    config.publish_workstation = 0;
    config.publish_domain = 0;
    config.publish_a_on_ipv6 = 0;
    config.publish_aaaa_on_ipv4 = 0;
    config.add_service_cookie = 0;
    config.enable_wide_area = 0;
    int error = 0;
    // The server, the watch and the timeout are all created before the poll thread starts, so this
    // setup needs no poll lock.
    self->server_ = avahi_server_new(self->api(), &config, nullptr, nullptr, &error);
    avahi_server_config_free(&config);
    if (self->server_ == nullptr) return std::unexpected(avahi_error_text(error));

    self->address_socket_ = open_address_change_socket();
    if (self->address_socket_ < 0) {
        return std::unexpected(fmt::format("cannot watch network address changes: {}", std::strerror(errno)));
    }
    // Fires on the poll thread whenever netlink has a message queued.
    self->address_watch_ = self->api()->watch_new(
        self->api(), self->address_socket_, AVAHI_WATCH_IN,
        [](AvahiWatch*, int, AvahiWatchEvent, void* responder) {
            static_cast<AvahiResponder*>(responder)->on_address_change();
        },
        self.get());
    // Created with no time, so it stays disarmed until schedule_publish_all arms it.
    self->publish_timeout_ = self->api()->timeout_new(
        self->api(), nullptr,
        [](AvahiTimeout*, void* responder) { static_cast<AvahiResponder*>(responder)->publish_all(); },
        self.get());
    // The first scan happens before the thread runs, so the first registration already has
    // addresses to publish.
    self->addresses_ = scan_ipv4_addresses();

    if (avahi_threaded_poll_start(self->poll_) < 0) {
        return std::unexpected(std::string("cannot start the mDNS responder's thread"));
    }
    return self;
}

std::expected<void, std::string> AvahiResponder::register_service(const ServiceRecord& record) {
    // Holding this mutex keeps shutdown from freeing server_ and poll_ while the call uses them.
    std::lock_guard shutdown_lock(shutdown_mutex_);
    if (server_ == nullptr) return std::unexpected(std::string("the mDNS responder is shut down"));

    Service service;
    service.record = record;
    service.instance_name = record.instance_name;
    if (!split_service_type(record.service_type, service.type, service.domain)) {
        return std::unexpected(fmt::format("malformed service type {:?}", record.service_type));
    }
    const auto host_dot = record.host_name.find('.');
    // A host name needs a non-empty first label and a domain after it. "kestrovane-x.local." is
    // accepted, while "host" and ".local" are rejected.
    if (host_dot == 0 || host_dot == std::string::npos) {
        return std::unexpected(fmt::format("malformed host name {:?}", record.host_name));
    }

    avahi_threaded_poll_lock(poll_);
    last_avahi_warning.clear();
    const auto full_name = record.full_name();
    std::expected<void, std::string> result;
    if (services_.contains(full_name)) {
        result = std::unexpected(fmt::format("service {:?} is already registered", full_name));
    } else {
        // Services naming the same host share one Host entry; only the first of them creates its
        // group.
        auto [host, new_host] = hosts_.try_emplace(record.host_name);
        if (new_host) {
            host->second.label = record.host_name.substr(0, host_dot);
            host->second.domain = without_trailing_dot(std::string_view(record.host_name).substr(host_dot + 1));
            host->second.group = new_entry_group();
        }
        service.group = new_entry_group();
        // avahi_server_errno gives the reason when either group could not be created.
        int error = host->second.group == nullptr || service.group == nullptr ? avahi_server_errno(server_) : AVAHI_OK;
        // The service is inserted before publish_host so that its filter is part of the address
        // union computed there.
        auto& added = services_.emplace(full_name, std::move(service)).first->second;
        if (error == AVAHI_OK) error = publish_host(record.host_name, host->second);
        if (error == AVAHI_OK) error = publish_service(added);
        // Rollback: the service and its group are removed, and the host entry is freed if no other
        // service still names it.
        if (error != AVAHI_OK) {
            result = std::unexpected(avahi_error_text(error));
            if (added.group != nullptr) avahi_s_entry_group_free(added.group);
            services_.erase(full_name);
            forget_host_if_unused(record.host_name);
        }
    }
    avahi_threaded_poll_unlock(poll_);
    return result;
}

void AvahiResponder::unregister_service(const std::string& full_name) {
    std::lock_guard shutdown_lock(shutdown_mutex_);
    if (server_ == nullptr) return;
    avahi_threaded_poll_lock(poll_);
    if (const auto found = services_.find(full_name); found != services_.end()) {
        // The key is copied because erase invalidates found.
        const auto host_key = found->second.record.host_name;
        // Freeing the group withdraws its records with goodbye announcements.
        avahi_s_entry_group_free(found->second.group);
        services_.erase(found);
        forget_host_if_unused(host_key);
        // The remaining services' union may have shrunk, so the host's address records are
        // published again.
        if (hosts_.contains(host_key)) publish_host(host_key, hosts_.at(host_key));
    }
    avahi_threaded_poll_unlock(poll_);
}

void AvahiResponder::shutdown() {
    std::lock_guard shutdown_lock(shutdown_mutex_);
    // A null poll_ means shutdown has already run, so further calls do nothing.
    if (poll_ == nullptr) return;
    // After the thread has stopped nothing else touches the server. Freeing the server sends the
    // goodbye announcements of whatever is still registered.
    avahi_threaded_poll_stop(poll_);
    if (address_watch_ != nullptr) api()->watch_free(address_watch_);
    if (publish_timeout_ != nullptr) api()->timeout_free(publish_timeout_);
    if (address_socket_ >= 0) close(address_socket_);
    if (server_ != nullptr) avahi_server_free(server_);
    avahi_threaded_poll_free(poll_);
    // The groups in the maps were created on the server freed above, so the maps are only cleared
    // and their groups are not freed one by one.
    services_.clear();
    hosts_.clear();
    address_watch_ = nullptr;
    publish_timeout_ = nullptr;
    address_socket_ = -1;
    server_ = nullptr;
    poll_ = nullptr;
}

AvahiSEntryGroup* AvahiResponder::new_entry_group() {
    // One group per service and per host name, so that each is renamed on its own.
    return avahi_s_entry_group_new(
        server_,
        [](AvahiServer*, AvahiSEntryGroup* group, AvahiEntryGroupState state, void* responder) {
            static_cast<AvahiResponder*>(responder)->on_group_state(group, state);
        },
        this);
}

std::set<PublishedAddress> AvahiResponder::accepted(const InterfaceFilter& filter) const {
    std::set<PublishedAddress> wanted;
    for (const auto& candidate : addresses_) {
        if (filter && filter(candidate)) {
            // The address is stored as a host-order integer, and the interface index is cast to
            // Avahi's type.
            wanted.insert({static_cast<AvahiIfIndex>(candidate.interface_index), candidate.address.to_v4().to_uint()});
        }
    }
    return wanted;
}

// Collects the union of addresses accepted for every service on this host. When it equals what is
// already published and nothing is stale, it returns without touching the group.
int AvahiResponder::publish_host(const std::string& key, Host& host) {
    std::set<PublishedAddress> wanted;
    for (const auto& [full_name, service] : services_) {
        if (service.record.host_name == key) wanted.merge(accepted(service.record.interface_filter));
    }
    if (wanted == host.published && !host.stale) return AVAHI_OK;
    // Resetting withdraws the group's previous records before the current set is added.
    avahi_s_entry_group_reset(host.group);
    const auto name = host.name();
    int error = AVAHI_OK;
    for (const auto& published : wanted) {
        AvahiAddress address{};
        address.proto = AVAHI_PROTO_INET;
        address.data.ipv4.address = htonl(published.address);
        error = avahi_server_add_address(server_, host.group, published.interface, AVAHI_PROTO_INET,
                                         AVAHI_PUBLISH_NO_REVERSE, name.c_str(), &address);
        if (error < 0) break;
    }
    // With an empty set the group stays reset and uncommitted, so the host announces no addresses.
    if (error == AVAHI_OK && !wanted.empty()) error = avahi_s_entry_group_commit(host.group);
    // A failed attempt is made again at the next address change.
    host.published = error == AVAHI_OK ? wanted : std::set<PublishedAddress>{};
    host.stale = error != AVAHI_OK;
    return error;
}

// A service record is added once per interface, so interfaces with several accepted addresses are
// counted only once.
int AvahiResponder::publish_service(Service& service) {
    const auto wanted = accepted(service.record.interface_filter);
    if (wanted == service.published && !service.stale) return AVAHI_OK;
    avahi_s_entry_group_reset(service.group);
    std::set<AvahiIfIndex> interfaces;
    for (const auto& published : wanted) interfaces.insert(published.interface);

    AvahiStringList* txt = nullptr;
    for (const auto& [key, value] : service.record.txt) {
        // The arbitrary variant takes the value as bytes with a length, so values need no
        // terminating NUL.
        txt = avahi_string_list_add_pair_arbitrary(txt, key.c_str(), reinterpret_cast<const std::uint8_t*>(value.data()),
                                                   value.size());
    }
    // Uses the host's current label, so a host rename is reflected here. That is why services on a
    // renamed host are marked stale.
    const auto host_name = hosts_.at(service.record.host_name).name();
    int error = AVAHI_OK;
    for (const auto interface : interfaces) {
        error = avahi_server_add_service_strlst(server_, service.group, interface, AVAHI_PROTO_INET,
                                                AVAHI_PUBLISH_NO_COOKIE, service.instance_name.c_str(),
                                                service.type.c_str(), service.domain.c_str(), host_name.c_str(),
                                                service.record.port, txt);
        if (error < 0) break;
    }
    // The string list is freed on every path once the adds are done.
    avahi_string_list_free(txt);
    if (error == AVAHI_OK && !interfaces.empty()) error = avahi_s_entry_group_commit(service.group);
    service.published = error == AVAHI_OK ? wanted : std::set<PublishedAddress>{};
    service.stale = error != AVAHI_OK;
    return error;
}

// Runs from the address watch and from the publish timeout. Hosts are published before services,
// so services point at the current host names. Failures are only logged; the stale flag makes the
// next run try again.
void AvahiResponder::publish_all() {
    for (auto& [key, host] : hosts_) {
        if (const int error = publish_host(key, host); error < 0) {
            log::debug(log_target, "mDNS host records not published",
                       {log::field("host", host.name()), log::field("error", avahi_strerror(error))});
        }
    }
    for (auto& [full_name, service] : services_) {
        if (const int error = publish_service(service); error < 0) {
            log::debug(log_target, "mDNS service not published",
                       {log::field("service", full_name), log::field("error", avahi_strerror(error))});
        }
    }
}

void AvahiResponder::schedule_publish_all() {
    // Not from inside Avahi's own callback: its state is only safe to change once it returned.
    timeval now{};
    // A zero delay makes the timeout fire on the poll loop's next pass, after the current
    // collision callback has returned.
    api()->timeout_update(publish_timeout_, avahi_elapse_time(&now, 0, 0));
}

void AvahiResponder::forget_host_if_unused(const std::string& key) {
    for (const auto& [full_name, service] : services_) {
        if (service.record.host_name == key) return;
    }
    if (const auto host = hosts_.find(key); host != hosts_.end()) {
        if (host->second.group != nullptr) avahi_s_entry_group_free(host->second.group);
        hosts_.erase(host);
    }
}

void AvahiResponder::on_group_state(AvahiSEntryGroup* group, AvahiEntryGroupState state) {
    // All group states other than a collision are ignored.
    if (state != AVAHI_ENTRY_GROUP_COLLISION) return;
    // Avahi never renames by itself: take the next alternative name and publish again.
    for (auto& [key, host] : hosts_) {
        if (host.group != group) continue;
        // Avahi returns a newly allocated alternative for the label. It is copied into the label
        // and then freed with avahi_free.
        char* alternative = avahi_alternative_host_name(host.label.c_str());
        log::debug(log_target, "mDNS host name conflict",
                   {log::field("host", host.name()), log::field("renamed_to", alternative)});
        host.label = alternative;
        avahi_free(alternative);
        host.stale = true;
        // Every service on the renamed host points at the old host name, so each one must be
        // published again.
        for (auto& [full_name, service] : services_) {
            if (service.record.host_name == key) service.stale = true;
        }
        schedule_publish_all();
        return;
    }
    // A group that belongs to neither a host nor a service is ignored.
    for (auto& [full_name, service] : services_) {
        if (service.group != group) continue;
        char* alternative = avahi_alternative_service_name(service.instance_name.c_str());
        log::debug(log_target, "mDNS service name conflict",
                   {log::field("service", full_name), log::field("renamed_to", alternative)});
        service.instance_name = alternative;
        avahi_free(alternative);
        service.stale = true;
        schedule_publish_all();
        return;
    }
}

void AvahiResponder::on_address_change() {
    char buffer[8192];
    // Drains every queued netlink message without parsing it; each message only signals that
    // something changed. The loop ends when the non-blocking socket has nothing left.
    while (recv(address_socket_, buffer, sizeof buffer, 0) > 0) {
    }
    auto now = scan_ipv4_addresses();
    // The scans are compared in order, field by field. A mere reordering still leads to
    // publish_all, whose set comparison then leaves unchanged records alone.
    if (now.size() == addresses_.size() &&
        std::equal(now.begin(), now.end(), addresses_.begin(), [](const auto& a, const auto& b) {
            return a.interface_name == b.interface_name && a.interface_index == b.interface_index &&
                   a.address == b.address && a.point_to_point == b.point_to_point;
        })) {
        return;
    }
    addresses_ = std::move(now);
    publish_all();
}

}  // namespace

// Returns the running responder, or the text of the first setup step that failed.
std::expected<std::unique_ptr<Responder>, std::string> start_avahi_responder() {
    return AvahiResponder::start();
}

}  // namespace kestrovane::receiver::mdns
