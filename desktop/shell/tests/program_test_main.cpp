// The program tests' entry: the whole test process moves into a network namespace of its own,
// with only the loopback interface up, and a mount namespace of its own, before anything else
// runs. Every program, window manager and driver that a test starts inherits them, so the real
// receiver advertises on no interface of the machine and its fixed ports collide with nobody's,
// and a file that a test mounts over a system one (ProgramService) is seen by its programs alone.

#include "desktop/shell/tests/program_harness.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kestrovane::desktop::shell::testing {
namespace {

bool private_network = false;

bool enter_private_network() {
    if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return false;
    // Mounts made from here on stay in this namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return false;
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags |= IFF_UP;
    up = up && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    ::close(fd);
    return up;
}

}  // namespace

bool in_private_network() { return private_network; }

}  // namespace kestrovane::desktop::shell::testing

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (!::testing::GTEST_FLAG(list_tests)) {
        kestrovane::desktop::shell::testing::private_network =
            kestrovane::desktop::shell::testing::enter_private_network();
    }
    return RUN_ALL_TESTS();
}
