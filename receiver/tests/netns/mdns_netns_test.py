#!/usr/bin/python3
"""The receiver's advertisement seen from the network.

Makes two network namespaces joined by a veth pair (192.0.2.1 and 192.0.2.2, TEST-NET-1, never
leaving them), runs the advertising tool in the first and browses and resolves its two services
with python3-zeroconf from the second: names, host, port, address and every TXT property. A second
receiver with the same identity in the second namespace must be renamed after the name conflict.
After the tools withdraw, the services disappear. The first receiver starts before its link has an
IPv4 address: nothing is announced until the address arrives. Nothing runs on the machine's own interfaces.

Exit code 77 (skipped) when not root or when network namespaces cannot be made.
"""

import base64
import ctypes
import os
import queue
import shutil
import signal
import subprocess
import sys
import tempfile
import time

SKIP = 77
CLONE_NEWNET = 0x40000000
AIRPLAY = "_airplay._tcp.local."
RAOP = "_raop._tcp.local."

# RFC 8032, section 7.1, test 1: the seed and the public key derived from it.
SEED = bytes.fromhex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60")
PUBLIC_KEY = bytes.fromhex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a")
IDENTIFIER = "6f1c2a9e-3b4d-4c5e-8f7a-1b2c3d4e5f60"
DEVICE_ID = "D6:5A:98:01:82:B1"  # first byte 0xD7 with its two lowest bits set to binary 10
DEVICE_NAME = "Café Den"
AIRPLAY_PORT = 47000
RAOP_PORT = 47123

PK = base64.b64encode(PUBLIC_KEY).decode()
EXPECTED_AIRPLAY_TXT = {
    "deviceid": DEVICE_ID, "features": "0x527FFFF7,0x1E", "model": "AppleTV3,2", "srcvers": "220.68",
    "flags": "0x4", "vv": "2", "pk": PK, "pi": IDENTIFIER, "name": DEVICE_NAME, "protovers": "1.1",
    "acl": "0", "rsf": "0", "gcgl": "0", "vn": "65537", "pw": "0",
}
EXPECTED_RAOP_TXT = {
    "ch": "2", "cn": "0,1,2,3", "da": "true", "et": "0,3,5", "md": "0,1,2", "pw": "0", "sr": "44100",
    "ss": "16", "sv": "false", "tp": "UDP", "txtvers": "1", "vn": "65537", "vs": "220.68",
    "am": "AppleTV3,2", "pk": PK, "pi": IDENTIFIER, "features": "0x527FFFF7,0x1E",
}

PREFIX = "kv-mdns-"


def run(*args):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL)


def remove_stale_namespaces():
    """Namespaces left by an earlier run that was killed (its process is gone)."""
    for name in os.listdir("/run/netns") if os.path.isdir("/run/netns") else []:
        if name.startswith(PREFIX):
            pid = name[len(PREFIX):].split("-")[0]
            if pid.isdigit() and not os.path.exists(f"/proc/{pid}"):
                subprocess.run(["ip", "netns", "del", name], stderr=subprocess.DEVNULL)


class Namespaces:
    def __init__(self):
        pid = os.getpid()
        self.a, self.b = f"{PREFIX}{pid}-a", f"{PREFIX}{pid}-b"
        self.veth_a, self.veth_b = f"kvm{pid}a"[:15], f"kvm{pid}b"[:15]

    def create(self):
        """Both links up; only the second namespace's end has its IPv4 address yet."""
        run("ip", "netns", "add", self.a)
        run("ip", "netns", "add", self.b)
        run("ip", "link", "add", self.veth_a, "netns", self.a, "type", "veth",
            "peer", "name", self.veth_b, "netns", self.b)
        for ns, veth in ((self.a, self.veth_a), (self.b, self.veth_b)):
            run("ip", "-n", ns, "link", "set", "lo", "up")
            run("ip", "-n", ns, "link", "set", veth, "multicast", "on", "up")
        run("ip", "-n", self.b, "addr", "add", "192.0.2.2/24", "dev", self.veth_b)

    def give_first_its_address(self):
        run("ip", "-n", self.a, "addr", "add", "192.0.2.1/24", "dev", self.veth_a)

    def delete(self):
        for ns in (self.a, self.b):
            subprocess.run(["ip", "netns", "del", ns], stderr=subprocess.DEVNULL)


def enter_namespace(name):
    libc = ctypes.CDLL(None, use_errno=True)
    fd = os.open(f"/run/netns/{name}", os.O_RDONLY)
    try:
        if libc.setns(fd, CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), "setns failed")
    finally:
        os.close(fd)


class Tool:
    """One advertising receiver inside a namespace."""

    def __init__(self, binary, namespace, identity_file):
        self.process = subprocess.Popen(
            ["ip", "netns", "exec", namespace, binary, identity_file, DEVICE_NAME, str(AIRPLAY_PORT), str(RAOP_PORT)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, encoding="utf-8")
        line = self.process.stdout.readline().rstrip("\n")
        if not line.startswith("advertised "):
            raise AssertionError(f"the tool did not advertise: {line!r}")
        self.full_names = line[len("advertised "):].split("\t")

    def withdraw(self):
        self.process.stdin.write("\n")
        self.process.stdin.flush()
        line = self.process.stdout.readline().rstrip("\n")
        check(line == "unadvertised", f"the tool answered {line!r} to the withdrawal")
        check(self.process.wait(timeout=10) == 0, "the tool failed")

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()


failures = []


def check(condition, message):
    if not condition:
        failures.append(message)
        print("FAILED:", message, flush=True)


class Browser:
    def __init__(self):
        from zeroconf import IPVersion, ServiceBrowser, Zeroconf

        self.events = queue.Queue()
        self.zeroconf = Zeroconf(interfaces=["192.0.2.2"], ip_version=IPVersion.V4Only)
        self.browser = ServiceBrowser(self.zeroconf, [AIRPLAY, RAOP], handlers=[self._on_change])

    def _on_change(self, zeroconf, service_type, name, state_change):
        self.events.put((state_change.name, name))

    def wait_for(self, state, names, timeout):
        """Waits until every name in `names` was reported in `state`; returns those never seen."""
        missing = set(names)
        deadline = time.monotonic() + timeout
        while missing and time.monotonic() < deadline:
            try:
                event_state, name = self.events.get(timeout=max(0.0, deadline - time.monotonic()))
            except queue.Empty:
                break
            if event_state == state:
                missing.discard(name)
        return missing

    def resolve(self, service_type, full_name):
        return self.zeroconf.get_service_info(service_type, full_name, timeout=5000)

    def close(self):
        self.browser.cancel()
        self.zeroconf.close()


def decoded_properties(info):
    return {key.decode(): (value.decode() if value is not None else None) for key, value in info.properties.items()}


def check_service(browser, service_type, full_name, instance, host, port, address, txt):
    info = browser.resolve(service_type, full_name)
    check(info is not None, f"{full_name} did not resolve")
    if info is None:
        return
    check(info.name == full_name, f"resolved name {info.name!r}, expected {full_name!r}")
    check(info.get_name() == instance, f"instance name {info.get_name()!r}, expected {instance!r}")
    check(info.server == host, f"{full_name}: host {info.server!r}, expected {host!r}")
    check(info.port == port, f"{full_name}: port {info.port}, expected {port}")
    check(info.parsed_addresses() == [address],
          f"{full_name}: addresses {info.parsed_addresses()}, expected [{address!r}]")
    check(decoded_properties(info) == txt, f"{full_name}: TXT {decoded_properties(info)}, expected {txt}")


def main():
    if len(sys.argv) != 2:
        print("usage: mdns_netns_test.py MDNS_ADVERTISE_TOOL", file=sys.stderr)
        return 2
    tool_binary = sys.argv[1]
    if os.geteuid() != 0 or shutil.which("ip") is None:
        print("skipped: needs root and iproute2 to make network namespaces")
        return SKIP
    try:
        import zeroconf  # noqa: F401
    except ImportError:
        print("python3-zeroconf is missing (scripts/install-deps.sh installs it)", file=sys.stderr)
        return 1

    remove_stale_namespaces()
    namespaces = Namespaces()
    try:
        namespaces.create()
    except subprocess.CalledProcessError as error:
        namespaces.delete()
        print(f"skipped: network namespaces cannot be made here ({error})")
        return SKIP

    # A signal from the test runner must still remove the namespaces.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    tools = []
    browser = None
    workdir = tempfile.mkdtemp(prefix="kv-mdns-")
    try:
        identity_file = os.path.join(workdir, "identity")
        with open(identity_file, "w") as f:
            f.write(f"{IDENTIFIER}\n{base64.b64encode(SEED).decode()}\n")

        first = Tool(tool_binary, namespaces.a, identity_file)
        tools.append(first)
        airplay_name = f"{DEVICE_NAME}.{AIRPLAY}"
        raop_instance = f"{DEVICE_ID.replace(':', '')}@{DEVICE_NAME}"
        raop_name = f"{raop_instance}.{RAOP}"
        check(first.full_names == [airplay_name, raop_name], f"the advertisement's full names: {first.full_names}")

        # With no IPv4 address on its link (only IPv6 link-local) nothing may be announced; once the
        # address arrives the responder follows it.
        enter_namespace(namespaces.b)
        browser = Browser()
        seen = browser.wait_for("Added", [airplay_name, raop_name], timeout=2)
        check(seen == {airplay_name, raop_name}, "services announced before the link had an IPv4 address")
        namespaces.give_first_its_address()
        missing = browser.wait_for("Added", [airplay_name, raop_name], timeout=10)
        check(not missing, f"services never found: {sorted(missing)}")
        host = "kestrovane-d65a980182b1.local."
        check_service(browser, AIRPLAY, airplay_name, DEVICE_NAME, host, AIRPLAY_PORT, "192.0.2.1",
                      EXPECTED_AIRPLAY_TXT)
        check_service(browser, RAOP, raop_name, raop_instance, host, RAOP_PORT, "192.0.2.1", EXPECTED_RAOP_TXT)

        # The same receiver again, beside the client: every name it wants is taken.
        second = Tool(tool_binary, namespaces.b, identity_file)
        tools.append(second)
        renamed_airplay = f"{DEVICE_NAME} #2.{AIRPLAY}"
        renamed_raop = f"{raop_instance} #2.{RAOP}"
        missing = browser.wait_for("Added", [renamed_airplay, renamed_raop], timeout=15)
        check(not missing, f"renamed services never found: {sorted(missing)}")
        renamed_host = "kestrovane-d65a980182b1-2.local."
        check_service(browser, AIRPLAY, renamed_airplay, f"{DEVICE_NAME} #2", renamed_host, AIRPLAY_PORT,
                      "192.0.2.2", EXPECTED_AIRPLAY_TXT)
        check_service(browser, RAOP, renamed_raop, f"{raop_instance} #2", renamed_host, RAOP_PORT, "192.0.2.2",
                      EXPECTED_RAOP_TXT)

        # Withdrawing sends goodbyes: the client forgets the services at once, not after their TTL.
        second.withdraw()
        first.withdraw()
        missing = browser.wait_for("Removed", [airplay_name, raop_name, renamed_airplay, renamed_raop], timeout=5)
        check(not missing, f"services still there after the withdrawal: {sorted(missing)}")
    finally:
        if browser is not None:
            browser.close()
        for tool in tools:
            tool.kill()
        namespaces.delete()
        shutil.rmtree(workdir, ignore_errors=True)

    if failures:
        print(f"{len(failures)} check(s) failed")
        return 1
    print("the advertisement was found, resolved, renamed on conflict and withdrawn")
    return 0


if __name__ == "__main__":
    sys.exit(main())
