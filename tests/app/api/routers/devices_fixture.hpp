// The terminal routes behind the request gate, with fake terminal and peer access and a
// stand-in sync loop that runs until it is stopped.
#pragma once

#include "signin_fixture.hpp"

#include "app/service/collection/sync_threads.hpp"
#include "app/api/routers/devices.hpp"
#include "app/storage/credentials.hpp"
#include "app/storage/devices.hpp"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace talvo::test {

// Serves as the base for tests of the terminal routes: it mounts them on the signed-in app and
// swaps terminal access, peer access and the sync loop for fakes. A test fills hosts_, claims_ and
// scan_hits_ with what the fakes should answer, calls a route, then reads probes_, scans_, ops_,
// claim_asks_ and kicks_ to see what the route asked for. The fakes capture this, so TearDown
// takes them out again before the fixture goes. A derived fixture may install other terminal
// access after SetUp.
class DevicesApp : public SigninApp {
 protected:
  void SetUp() override {
    SigninApp::SetUp();
    app_.router().include(app::api::routers::devices::make_router());
    // The counter is shared with the loop by value, so a sync thread that is still running never
    // touches the fixture through this.
    loops_ = std::make_shared<std::atomic<int>>(0);
    auto loops = loops_;
    app::service::collection::set_sync_loop([loops](auto, std::string, std::string, int, auto,
                                            std::shared_ptr<platform::StopEvent> stop) {
      ++*loops;
      // Blocking here keeps the thread in active_threads() until it is stopped, which is what
      // threads_for counts.
      stop->wait();
    });
    set_fakes();
    SeededDatabase::add_operator("adm", "admin");
    SeededDatabase::add_operator("mgr", "manager");
    SeededDatabase::add_operator("view", "viewer");
    admin_ = {{"x-admin-token", session("adm")}};
    manager_ = {{"x-admin-token", session("mgr")}};
    viewer_ = {{"x-admin-token", session("view")}};
  }
  void TearDown() override {
    // Threads are stopped while the fake loop is still installed; setting their stop event is what
    // lets that loop return.
    for (const auto& t : app::service::collection::active_threads()) app::service::collection::stop_sync_thread(t.dev_sn);
    app::api::routers::devices::set_terminals({});
    app::api::routers::devices::set_peers({});
    app::service::collection::set_sync_loop({});
    SigninApp::TearDown();
  }

  // Installs the fakes below as the terminal and peer access.
  void set_fakes() {
    namespace dv = app::api::routers::devices;
    dv::Terminals t;
    t.probe = [this](const std::string& ip, int port, const std::string& key, const std::vector<std::string>& cands) {
      std::lock_guard lk(mu_);
      probes_.push_back({ip, port, key, cands});
      std::optional<nlohmann::ordered_json> out;
      auto it = hosts_.find(ip);
      // An empty optional means nothing answers at this address, unlike the locked record below,
      // where a terminal answers but refuses the keys.
      if (it == hosts_.end()) return out;
      // The caller's own key is tried first, then the candidates in order. With host key "4242",
      // key "" and candidates {"1", "4242"}, the third try matches and "4242" comes back as the
      // password.
      std::vector<std::string> keys{key};
      keys.insert(keys.end(), cands.begin(), cands.end());
      for (const auto& k : keys) {
        if (k == it->second.key) {
          out = nlohmann::ordered_json{{"serial", it->second.serial}, {"name", " Gate "}, {"model", "F18"},
                                       {"firmware", "Ver 6"}, {"platform", "ZMM"}, {"mac", "00:17:61:aa:bb:cc"},
                                       {"fp_version", 10}, {"ip", ip}, {"port", port}, {"password", k},
                                       {"locked", false}};
          return out;
        }
      }
      out = nlohmann::ordered_json{{"ip", ip}, {"port", port}, {"serial", ""}, {"name", "ZK Terminal"},
                                   {"model", "CommKey Required"}, {"firmware", ""}, {"locked", true},
                                   {"auth_required", true}, {"password", ""}};
      return out;
    };
    t.scan = [this](const std::string& subnet, const std::vector<std::string>& cands) {
      std::lock_guard lk(mu_);
      scans_.push_back({subnet, cands});
      return scan_hits_;
    };
    t.device_op = [this](const std::string& serial, const dv::DeviceOp&) {
      std::lock_guard lk(mu_);
      ops_.push_back(serial);
      // The fixed error text lets a test tell a command that got this far from one the route
      // turned down itself.
      return nlohmann::ordered_json{{"ok", false}, {"error", "no terminal in this test"}};
    };
    dv::set_terminals(t);
    dv::Peers p;
    p.claimed_by = [this](const std::string& ip) {
      std::lock_guard lk(mu_);
      claim_asks_.push_back(ip);
      auto it = claims_.find(ip);
      return it == claims_.end() ? std::optional<std::string>() : std::optional<std::string>(it->second);
    };
    p.kick = [this] { ++kicks_; };
    dv::set_peers(p);
  }

  struct Host {
    std::string serial;
    std::string key;  // "" : opens with key 0
  };
  struct Probe {
    std::string ip;
    int port;
    std::string key;
    std::vector<std::string> candidates;
  };

  // An empty password is stored as NULL and an empty name falls back to the serial.
  void add_device_row(const std::string& serial, const std::string& ip, const std::string& password = "",
                      const std::string& name = "") {
    auto c = open();
    c.execute("INSERT INTO device (serial, name, ip, port, password) VALUES (?, ?, ?, 4370, ?)",
              {serial, name.empty() ? serial : name, ip,
               password.empty() ? app::storage::Value() : app::storage::Value(password)});
    c.commit();
  }
  // The terminal's row as the server reads it (its comm key opened).
  std::optional<app::storage::Row> device_row(const std::string& serial) {
    auto c = open();
    return app::storage::get_device(c, serial);
  }
  int threads_for(const std::string& serial) {
    int n = 0;
    for (const auto& t : app::service::collection::active_threads()) n += t.dev_sn == serial;
    return n;
  }

  // Guards the lists the fakes write and the tables they look up; kicks_ is atomic and needs no
  // lock.
  std::mutex mu_;
  std::map<std::string, Host> hosts_;
  std::map<std::string, std::string> claims_;
  std::vector<nlohmann::ordered_json> scan_hits_;
  std::vector<Probe> probes_;
  std::vector<std::pair<std::string, std::vector<std::string>>> scans_;
  std::vector<std::string> claim_asks_;
  std::vector<std::string> ops_;
  std::atomic<int> kicks_{0};
  std::shared_ptr<std::atomic<int>> loops_;
  Headers admin_, manager_, viewer_;
};

}  // namespace talvo::test
