// Reads a terminal end to end and prints what it holds: its information,
// capacity, users, fingerprint templates and punches.
//
//   zk_probe HOST PORT [KEY]
//
// Try it against the standalone fake terminal:
//   fake_terminal --port 14370 --demo &   zk_probe 127.0.0.1 14370
// Exits with 0 when every read succeeded, 1 otherwise.

#include <cstdlib>
#include <exception>
#include <functional>
#include <iostream>
#include <string>

#include "zk/base.hpp"

namespace {

int failures = 0;

// One read: its line, or the error in its place; the probe goes on.
void show(const std::string& label, const std::function<std::string()>& read) {
    try {
        std::cout << label << ": " << read() << "\n";
    } catch (const std::exception& e) {
        ++failures;
        std::cout << label << ": error: " << e.what() << "\n";
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3 || argc > 4) {
        std::cerr << "usage: zk_probe HOST PORT [KEY]\n";
        return 2;
    }
    const std::string host = argv[1];
    int port = 0;
    try {
        port = std::stoi(argv[2]);
    } catch (const std::exception&) {
        std::cerr << "port must be a number\n";
        return 2;
    }
    const std::string key = argc == 4 ? argv[3] : "0";

    try {
        talvo::zk::ZK zk(host, port, 10, key, /*force_udp=*/false, /*ommit_ping=*/true);
        zk.connect();
        std::cout << "connected to " << host << ":" << port << "\n";
        show("firmware", [&] { return zk.get_firmware_version(); });
        show("serial number", [&] { return zk.get_serialnumber(); });
        show("platform", [&] { return zk.get_platform(); });
        show("device name", [&] { return zk.get_device_name(); });
        show("mac", [&] { return zk.get_mac(); });
        show("fingerprint version", [&] { return std::to_string(zk.get_fp_version()); });
        show("face version", [&] {
            auto v = zk.get_face_version();
            return v ? std::to_string(*v) : std::string("none");
        });
        show("network", [&] {
            auto n = zk.get_network_params();
            return "ip " + n["ip"] + ", mask " + n["mask"] + ", gateway " + n["gateway"];
        });
        show("clock", [&] { return zk.get_time().str(); });
        show("capacity", [&] {
            zk.read_sizes();
            return zk.str();
        });
        show("users", [&] {
            std::string out;
            for (const auto& u : zk.get_users()) out += "\n  " + u.str() + " privilege " + std::to_string(u.privilege);
            return out.empty() ? std::string("none") : out;
        });
        show("templates", [&] {
            std::string out;
            for (const auto& f : zk.get_templates()) out += "\n  " + f.str();
            return out.empty() ? std::string("none") : out;
        });
        show("punches", [&] {
            std::string out;
            for (const auto& a : zk.get_attendance()) out += "\n  " + a.str() + " slot " + std::to_string(a.uid);
            return out.empty() ? std::string("none") : out;
        });
        zk.disconnect();
    } catch (const std::exception& e) {
        std::cerr << "zk_probe: " << e.what() << "\n";
        return 1;
    }
    return failures == 0 ? 0 : 1;
}
