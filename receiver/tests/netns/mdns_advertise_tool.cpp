// Advertises a receiver with the identity file, device name and ports given on the command line
// through the real responder, until a line arrives on standard input; then withdraws it.
// Only the network-namespace test runs it: never on the machine's own interfaces.

#include "receiver/advertisement.hpp"
#include "receiver/config.hpp"
#include "receiver/identity.hpp"

#include <charconv>
#include <cstdio>
#include <iostream>
#include <string>

using namespace kestrovane::receiver;

namespace {

std::uint16_t port_argument(const char* text) {
    std::uint16_t port = 0;
    const std::string_view view(text);
    std::from_chars(view.data(), view.data() + view.size(), port);
    return port;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::cerr << "usage: mdns_advertise_tool IDENTITY_FILE DEVICE_NAME AIRPLAY_PORT RAOP_PORT\n";
        return 2;
    }
    auto identity = load_or_create_identity(argv[1]);
    if (!identity) {
        std::cerr << identity.error().text() << '\n';
        return 1;
    }
    ReceiverConfig config;
    config.device_name = argv[2];

    auto advertisement = advertise(*identity, config, port_argument(argv[3]), port_argument(argv[4]));
    if (!advertisement) {
        std::cout << "mDNS error: " << advertisement.error() << std::endl;
        return 1;
    }
    std::cout << "advertised " << advertisement->airplay_fullname << '\t' << advertisement->raop_fullname
              << std::endl;

    std::string line;
    std::getline(std::cin, line);
    unadvertise(std::move(*advertisement));
    std::cout << "unadvertised" << std::endl;
    return 0;
}
