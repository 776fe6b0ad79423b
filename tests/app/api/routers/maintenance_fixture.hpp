// The maintenance routes behind the request gate over a fresh data folder: backups,
// firmware and reports land inside the test's own folder.
#pragma once

#include "signin_fixture.hpp"

#include "app/api/routers/maintenance.hpp"
#include "app/runtime/paths.hpp"
#include "app/service/maintenance/archive_files.hpp"
#include "app/service/maintenance/restore_staging.hpp"
#include "app/service/terminals/driver.hpp"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <utility>

namespace talvo::test {

// Gives a test the maintenance routes mounted on the app inherited from SigninApp, with the
// process-wide data, backup and firmware folders pointed into the test's own directory and one
// signed-in operator for each of three roles. SetUp must save the global paths before it
// overwrites them, because TearDown puts them back from that copy. Requests can go through the
// inherited helpers or through raw, which fills a web::Request by hand and gives it straight to
// app_.handle without a socket. The upload helper builds on raw, and reply_bytes turns the
// resulting response back into plain bytes.
class MaintenanceApp : public SigninApp {
 protected:
  void SetUp() override {
    SigninApp::SetUp();
    app_.add_middleware(app::api::routers::maintenance::upload_refusals);
    namespace tm = app::service::terminals;
    saved_ = {app::runtime::DATA_DIR, tm::BACKUP_DIR, tm::FIRMWARE_DIR};
    app::runtime::DATA_DIR = dir_;
    tm::BACKUP_DIR = dir_ / "backups";
    tm::FIRMWARE_DIR = dir_ / "firmware";
    tmp_ = dir_ / "tmp";
    std::filesystem::create_directories(tmp_);
    // Snapshot copies get a folder of their own, so a test can tell from its entries whether a
    // copy is still on disk.
    app::api::routers::maintenance::set_snapshot_dir(tmp_);
    app::api::routers::maintenance::set_sync_errors([] { return app::service::maintenance::SyncErrors{}; });
    // The staging area outlives a single test; previews left by an earlier one would upset the
    // size checks and push out this test's own.
    app::service::maintenance::restore_staging().clear();
    app_.router().include(app::api::routers::maintenance::make_router());
    // The snapshot test reads 3 from the operator table, so adding an operator here changes its
    // expected output.
    SeededDatabase::add_operator("adm", "admin");
    SeededDatabase::add_operator("mgr", "manager");
    SeededDatabase::add_operator("view", "viewer");
    // These headers carry the session token alone. Routes that also want the security PIN answer
    // admin_ with 403; with_pin supplies both.
    admin_ = {{"x-admin-token", session("adm")}};
    manager_ = {{"x-admin-token", session("mgr")}};
    viewer_ = {{"x-admin-token", session("view")}};
  }
  void TearDown() override {
    namespace tm = app::service::terminals;
    app::api::routers::maintenance::set_snapshot_dir({});
    // SetUp installs no clock, but single tests set a fixed one, so it is cleared here for
    // whichever test comes next.
    app::api::routers::maintenance::set_clock({});
    app::api::routers::maintenance::set_sync_errors({});
    app::service::maintenance::restore_staging().clear();
    // The tuple is read by position: data, backup, firmware, the order in which SetUp filled it.
    app::runtime::DATA_DIR = std::get<0>(saved_);
    tm::BACKUP_DIR = std::get<1>(saved_);
    tm::FIRMWARE_DIR = std::get<2>(saved_);
    SigninApp::TearDown();
  }

  // A request with form parts, answered as the server would hand the reply on.
  web::Response raw(const std::string& method, const std::string& target, const Headers& headers,
                    std::vector<web::FormPart> form = {}, const std::string& body = {}) const {
    web::Request req;
    req.method = method;
    req.target = target;
    const auto qm = target.find('?');
    // Without a '?' the position is npos, and substr then takes the whole target as the path.
    req.path = target.substr(0, qm);
    if (qm != std::string::npos) {
      req.raw_query = target.substr(qm + 1);
      for (const auto& piece : base_split(req.raw_query)) {
        const auto eq = piece.find('=');
        // Nothing is percent-decoded. "limit=abc" becomes the pair limit and abc, and a piece
        // without '=' gets an empty value.
        req.query.emplace_back(piece.substr(0, eq), eq == std::string::npos ? "" : piece.substr(eq + 1));
      }
    }
    req.client_host = "127.0.0.1";
    for (const auto& [k, v] : headers) req.headers.add(k, v);
    // This has to look at the form before it is moved into the request below. The parts are handed
    // over already split, so the boundary is only there to complete the header.
    if (!form.empty()) req.headers.add("content-type", "multipart/form-data; boundary=x");
    else if (!body.empty()) req.headers.add("content-type", "application/json");
    req.form = std::move(form);
    req.body = body;
    return app_.handle(req);
  }
  static std::vector<std::string> base_split(const std::string& q) {
    std::vector<std::string> out;
    std::stringstream s(q);
    // Empty pieces are dropped: "a=1&&b=2" gives two entries and an empty query gives none.
    for (std::string piece; std::getline(s, piece, '&');)
      if (!piece.empty()) out.push_back(piece);
    return out;
  }
  static web::FormPart file_part(std::string data, std::optional<std::string> filename = "upload.bin",
                                 std::string name = "file") {
    web::FormPart p;
    p.name = std::move(name);
    p.filename = std::move(filename);
    // The size is taken before the data is moved away. It is a separate field, so a test can raise
    // it to pose as a huge upload without holding the bytes.
    p.size = data.size();
    p.data = std::move(data);
    return p;
  }
  // A multipart upload as JSON reply.
  Reply upload(const std::string& target, std::vector<web::FormPart> form, const Headers& headers) const {
    web::Response res = raw("POST", target, headers, std::move(form));
    Reply r;
    r.status = res.status;
    r.body = res.body;
    // Parsing with exceptions turned off yields a discarded value for a body that is not JSON, so
    // the status and text can still be checked.
    r.json = nlohmann::ordered_json::parse(res.body, nullptr, false);
    return r;
  }
  // The bytes a reply sends: its body, its file or its stream.
  static std::string reply_bytes(web::Response& res) {
    // At most one source is read, in the order file, stream, body; a stream is called until it
    // returns no piece.
    if (res.file) {
      std::ifstream in(*res.file, std::ios::binary);
      std::stringstream s;
      s << in.rdbuf();
      return s.str();
    }
    if (res.stream) {
      std::string out;
      while (auto piece = res.stream()) out += *piece;
      return out;
    }
    return res.body;
  }
  Reply del(const std::string& target, const Headers& headers) const { return call("DELETE", target, {}, headers); }

  std::tuple<std::filesystem::path, std::filesystem::path, std::filesystem::path> saved_;
  std::filesystem::path tmp_;
  Headers admin_, manager_, viewer_;
};

}  // namespace talvo::test
