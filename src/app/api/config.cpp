#include "app/api/config.hpp"
#include "app/text.hpp"

#include "app/service/reports.hpp"
#include "app/service/sync.hpp"
#include "app/service/talvo.hpp"
#include "app/storage/db.hpp"

#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/details/file_helper.h>
#include <spdlog/spdlog.h>

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <system_error>
#include <thread>

namespace talvo::app::api::config {

// ---- environment and data root --------------------------------------------------

namespace {

std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;  // empty counts as unset
  return std::string(v);
}

}  // namespace

Environment Environment::from_process() {
  Environment e;
  e.programdata = env_value("PROGRAMDATA");
  e.localappdata = env_value("LOCALAPPDATA");
  e.xdg_data_home = env_value("XDG_DATA_HOME");
  e.home = env_value("HOME");
  if (!e.home) {
    if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr && *pw->pw_dir) {
      e.home = std::string(pw->pw_dir);
    }
  }
  return e;
}

std::optional<fs::path> per_user_root(const Environment& env) {
  if (!env.localappdata) return std::nullopt;
  return fs::path(*env.localappdata) / "Talvicor";
}

fs::path machine_root(const Environment& env) {
  if (env.programdata) return fs::path(*env.programdata) / "Talvicor";
  if (env.xdg_data_home) return fs::path(*env.xdg_data_home) / "Talvicor";
  return fs::path(env.home.value_or("/")) / ".local" / "share" / "Talvicor";
}

namespace {

bool has_database(const fs::path& root) {
  std::error_code ec;
  return fs::exists(root / "data" / "app.db", ec);
}

// Moves one entry; a move to another file system copies and then deletes.
void move_entry(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (!ec) return;
  if (ec != std::errc::cross_device_link) throw fs::filesystem_error("cannot move", from, to, ec);
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  fs::remove_all(from);
}

}  // namespace

fs::path _migrate(const fs::path& old_root, const fs::path& new_root) {
  std::error_code ec;
  if (!fs::exists(old_root, ec) || has_database(new_root)) return new_root;
  try {
    fs::create_directories(new_root);
    for (const auto& entry : fs::directory_iterator(old_root)) {
      const fs::path target = new_root / entry.path().filename();
      if (fs::exists(fs::symlink_status(target))) continue;  // a same-named entry stays behind
      move_entry(entry.path(), target);
    }
    fs::remove(old_root);  // fails unless everything moved
    return new_root;
  } catch (const fs::filesystem_error&) {
    return has_database(new_root) ? new_root : old_root;
  }
}

// ---- logging --------------------------------------------------------------------------

namespace {

// Level words of the application log.
class LevelWord final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    std::string_view w;
    switch (msg.level) {
      case spdlog::level::trace:
      case spdlog::level::debug: w = "DEBUG"; break;
      case spdlog::level::info: w = "INFO"; break;
      case spdlog::level::warn: w = "WARNING"; break;
      case spdlog::level::err: w = "ERROR"; break;
      case spdlog::level::critical: w = "CRITICAL"; break;
      default: w = "NOTSET"; break;
    }
    dest.append(w.data(), w.data() + w.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelWord>(); }
};

std::unique_ptr<spdlog::formatter> make_formatter(const std::string& pattern) {
  auto f = std::make_unique<spdlog::pattern_formatter>();
  f->add_flag<LevelWord>('*').set_pattern(pattern);
  return f;
}

// Writes to the standard error the process had when logging was set up. It keeps its
// own copy of that descriptor, so a later redirection of stderr does not reach it.
class ConsoleSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  ConsoleSink() {
    int fd = ::dup(2);
    if (fd >= 0) out_ = ::fdopen(fd, "w");
    if (out_ == nullptr && fd >= 0) ::close(fd);
  }
  ~ConsoleSink() override {
    if (out_ != nullptr) std::fclose(out_);
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    if (out_ == nullptr) return;
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    std::fwrite(buf.data(), 1, buf.size(), out_);
    std::fflush(out_);
  }
  void flush_() override {
    if (out_ != nullptr) std::fflush(out_);
  }

 private:
  std::FILE* out_ = nullptr;
};

// The application log file: appended to, and rolled over before a record would take it to
// `max_bytes` or beyond: app.log.<n-1> becomes app.log.<n> (the oldest goes), ..., app.log
// becomes app.log.1, and a new app.log begins. (spdlog's own rotating sink names its older
// files app.1.log and rolls one byte later.)
class RotatingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  RotatingFileSink(fs::path path, std::size_t max_bytes, std::size_t backups)
      : path_(std::move(path)), max_bytes_(max_bytes), backups_(backups) {
    file_.open(path_.string(), false);
    size_ = file_.size();
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    if (size_ > 0 && size_ + buf.size() >= max_bytes_) roll_over();
    file_.write(buf);
    size_ += buf.size();
    file_.flush();
  }
  void flush_() override { file_.flush(); }

 private:
  fs::path numbered(std::size_t n) const { return fs::path(path_.string() + "." + std::to_string(n)); }

  void roll_over() {
    file_.close();
    std::error_code ec;
    for (std::size_t i = backups_; i > 1; --i) {
      if (fs::exists(numbered(i - 1), ec)) {
        fs::remove(numbered(i), ec);
        fs::rename(numbered(i - 1), numbered(i), ec);
      }
    }
    if (backups_ > 0) {
      fs::remove(numbered(1), ec);
      fs::rename(path_, numbered(1), ec);
    }
    file_.open(path_.string(), true);  // a new, empty file
    size_ = 0;
  }

  fs::path path_;
  std::size_t max_bytes_;
  std::size_t backups_;
  spdlog::details::file_helper file_;
  std::size_t size_ = 0;
};

struct Logging {
  std::mutex mutex;
  std::shared_ptr<spdlog::sinks::dist_sink_mt> sinks = std::make_shared<spdlog::sinks::dist_sink_mt>();
  std::shared_ptr<spdlog::sinks::sink> console;
  std::shared_ptr<spdlog::sinks::sink> file;
  fs::path file_path;
  std::map<std::string, std::shared_ptr<spdlog::logger>> loggers;
};

Logging& logging() {
  static Logging* l = new Logging();  // lives until the very end: threads log while the process exits
  return *l;
}

void attach_console() {
  auto& l = logging();
  std::lock_guard<std::mutex> lk(l.mutex);
  if (l.console) return;
  l.console = std::make_shared<ConsoleSink>();
  l.console->set_formatter(make_formatter("%*:%n:%v"));
  l.console->set_level(spdlog::level::info);
  l.sinks->add_sink(l.console);
}

void attach_file(const fs::path& path) {
  auto& l = logging();
  std::lock_guard<std::mutex> lk(l.mutex);
  if (l.file && l.file_path == path) return;  // a second load adds no second handler
  auto file = std::make_shared<RotatingFileSink>(path, LOG_MAX_BYTES, LOG_BACKUPS);
  file->set_formatter(make_formatter("%Y-%m-%d %H:%M:%S [%*] [%n] %v"));
  file->set_level(spdlog::level::info);
  if (l.file) l.sinks->remove_sink(l.file);
  l.file = file;
  l.file_path = path;
  l.sinks->add_sink(file);
}

}  // namespace

std::shared_ptr<spdlog::logger> log(const std::string& name) {
  auto& l = logging();
  std::lock_guard<std::mutex> lk(l.mutex);
  auto it = l.loggers.find(name);
  if (it != l.loggers.end()) return it->second;
  auto logger = std::make_shared<spdlog::logger>(name, l.sinks);
  logger->set_level(spdlog::level::info);
  logger->flush_on(spdlog::level::trace);  // every record reaches the file at once
  l.loggers.emplace(name, logger);
  // Also reachable through spdlog::get(name), for code that looks loggers up there.
  spdlog::drop(name);
  spdlog::register_logger(logger);
  return logger;
}

// ---- load -------------------------------------------------------------------------------

namespace {

struct Registry {
  std::mutex mutex;
  std::vector<SyncThread> threads;
  SyncLoopFn loop;
};

Registry& registry() {
  static Registry* r = new Registry();  // detached sync threads may outlive static destruction
  return *r;
}

}  // namespace

FeedClients& feed_clients() {
  static FeedClients* f = new FeedClients();
  return *f;
}

void load(const Environment& env) {
  log("api");
  attach_console();

  const fs::path machine = machine_root(env);
  const auto per_user = per_user_root(env);
  BASE_DIR = per_user ? _migrate(*per_user, machine) : machine;

  DATA_DIR = BASE_DIR / "data";
  fs::create_directories(DATA_DIR);
  DB = DATA_DIR / "app.db";
  LOG_FILE = DATA_DIR / "app.log";

  attach_file(LOG_FILE);

  service::reports::REPORTS_DIR = DATA_DIR / "reports";
  service::talvo::BACKUP_DIR = DATA_DIR / "backups";
  service::talvo::FIRMWARE_DIR = DATA_DIR / "firmware";

  {
    auto& f = feed_clients();
    std::lock_guard<std::mutex> lk(f.mutex);
    f.clients.clear();
  }
  main_loop.store(nullptr, std::memory_order_release);
  {
    auto& r = registry();
    std::lock_guard<std::mutex> lk(r.mutex);
    r.threads.clear();
  }
}

// ---- live feed -----------------------------------------------------------------------------

void FeedClients::add(const web::WsPtr& ws, FeedScope scope) {
  std::lock_guard<std::mutex> lk(mutex);
  clients.insert_or_assign(ws, std::move(scope));
}

void FeedClients::remove(const web::WsPtr& ws) {
  std::lock_guard<std::mutex> lk(mutex);
  clients.erase(ws);
}

std::size_t FeedClients::size() {
  std::lock_guard<std::mutex> lk(mutex);
  return clients.size();
}

std::string live_message(const nlohmann::ordered_json& events, const std::string& type) {
  nlohmann::ordered_json msg;
  msg["type"] = type;
  msg["events"] = events;
  return msg.dump();  // compact; UTF-8 stays as it is
}

namespace {

// The PIN an event names, as text; none when it names none (a terminal's own events carry an
// empty one).
std::optional<std::string> event_pin(const nlohmann::ordered_json& event) {
  if (!event.is_object()) return std::nullopt;
  auto it = event.find("pin");
  if (it == event.end() || it->is_null()) return std::nullopt;
  if (it->is_string()) {
    if (it->get_ref<const std::string&>().empty()) return std::nullopt;
    return it->get<std::string>();
  }
  return it->dump();  // a number (or anything else) compared by its text form
}

// The department of each of these PINs' employees (none for an employee without one);
// a PIN that no employee has is absent.
std::map<std::string, std::optional<std::int64_t>> departments_of(const std::vector<std::string>& pins) {
  nlohmann::json list = pins;
  auto conn = storage::connect(DB.string());
  std::map<std::string, std::optional<std::int64_t>> out;
  for (const auto& row : conn.query("SELECT pin, dept_id FROM user WHERE pin IN (SELECT value FROM json_each(?))",
                                    {storage::Value(list.dump())})) {
    std::optional<std::int64_t> dept;
    if (!row[1].is_null()) dept = row[1].get<long long>();
    out.emplace(row[0].as_text(), dept);
  }
  return out;
}

// Which events a client of `scope` may see, given each event's PIN and the departments of
// the PINs' employees (none: they could not be read, so only events without a PIN pass).
std::vector<bool> visible_events(const std::vector<std::optional<std::string>>& pins,
                                 const std::optional<std::map<std::string, std::optional<std::int64_t>>>& depts,
                                 const std::vector<std::int64_t>& scope) {
  std::vector<bool> keep(pins.size(), false);
  for (std::size_t i = 0; i < pins.size(); ++i) {
    if (!pins[i]) {
      keep[i] = true;
      continue;
    }
    if (!depts) continue;
    auto it = depts->find(*pins[i]);
    if (it == depts->end() || !it->second) continue;
    keep[i] = std::find(scope.begin(), scope.end(), *it->second) != scope.end();
  }
  return keep;
}

}  // namespace

void broadcast(const nlohmann::ordered_json& events, const std::string& type) {
  web::EventLoop* loop = main_loop.load(std::memory_order_acquire);
  if (loop == nullptr) return;

  std::vector<std::pair<web::WsPtr, FeedScope>> snapshot;
  auto& feed = feed_clients();
  {
    std::lock_guard<std::mutex> lk(feed.mutex);
    snapshot.assign(feed.clients.begin(), feed.clients.end());
  }
  if (snapshot.empty()) return;

  // For clients limited to departments: each event's PIN and, in one read, the departments
  // of those PINs' employees.
  const bool any_scoped =
      std::any_of(snapshot.begin(), snapshot.end(), [](const auto& member) { return member.second.has_value(); });
  std::vector<std::optional<std::string>> pins;
  std::optional<std::map<std::string, std::optional<std::int64_t>>> depts;
  if (any_scoped && events.is_array()) {
    std::vector<std::string> distinct;
    for (const auto& ev : events) {
      pins.push_back(event_pin(ev));
      if (pins.back()) distinct.push_back(*pins.back());
    }
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    if (distinct.empty()) {
      depts.emplace();
    } else {
      try {
        depts = departments_of(distinct);
      } catch (const std::exception& e) {
        log("api")->warn("ws broadcast: cannot read the departments of the events' employees: {}", e.what());
      }
    }
  }

  // One message text per distinct set of visible events.
  std::map<std::vector<bool>, std::shared_ptr<const std::string>> texts;
  auto text_for = [&](const std::vector<bool>& keep) -> std::shared_ptr<const std::string> {
    auto it = texts.find(keep);
    if (it != texts.end()) return it->second;
    std::shared_ptr<const std::string> text;
    try {
      if (keep.empty()) {
        text = std::make_shared<const std::string>(live_message(events, type));
      } else {
        nlohmann::ordered_json part = nlohmann::ordered_json::array();
        for (std::size_t i = 0; i < keep.size(); ++i)
          if (keep[i]) part.push_back(events[i]);
        text = std::make_shared<const std::string>(live_message(part, type));
      }
    } catch (const std::exception&) {
      // not encodable (e.g. invalid UTF-8): nothing can be sent
    }
    texts.emplace(keep, text);
    return text;
  };

  for (const auto& [ws, scope] : snapshot) {
    std::shared_ptr<const std::string> message;
    if (!scope) {
      message = text_for({});
    } else {
      if (!events.is_array()) continue;  // nothing in it can be told apart by department
      auto keep = visible_events(pins, depts, *scope);
      if (std::find(keep.begin(), keep.end(), true) == keep.end()) continue;  // nothing for this client
      if (std::find(keep.begin(), keep.end(), false) == keep.end()) keep.clear();  // all of it
      message = text_for(keep);
    }
    if (!message) continue;

    std::string error;
    try {
      if (!loop->post([ws = ws, message] {
            if (!ws->send_text(*message)) feed_clients().remove(ws);  // the client has gone
          })) {
        error = "event loop refused the send";
      }
    } catch (const std::exception& e) {
      error = e.what();
    }
    if (!error.empty()) {
      log("api")->warn("ws broadcast error: {}", error);
      feed.remove(ws);
    }
  }
}

// ---- terminals -------------------------------------------------------------------------------

std::optional<DeviceRecord> driver_factory(const std::string& serial) {
  auto conn = storage::connect(DB.string());
  return storage::get_device(conn, serial);
}

nlohmann::ordered_json mask_device(const DeviceRecord& dev) { return mask_device(dev.to_json()); }

nlohmann::ordered_json mask_device(const nlohmann::ordered_json& dev) {
  nlohmann::ordered_json copy = dev;
  auto it = dev.find("password");
  const bool set = it != dev.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
  copy["password"] = set ? "<set>" : "";
  return copy;
}

// ---- sync-thread registry ----------------------------------------------------------------------

void set_sync_loop(SyncLoopFn fn) {
  auto& r = registry();
  std::lock_guard<std::mutex> lk(r.mutex);
  r.loop = std::move(fn);
}

void start_sync_thread(const std::string& serial, int interval) {
  auto& r = registry();
  std::lock_guard<std::mutex> lk(r.mutex);
  for (auto it = r.threads.begin(); it != r.threads.end(); ++it) {
    if (it->dev_sn != serial) continue;
    if (!it->finished->load()) return;
    // The old loop has ended (it failed, or returned): let the terminal start again.
    r.threads.erase(it);
    break;
  }
  SyncThread entry{serial, std::make_shared<platform::StopEvent>(), std::make_shared<std::atomic<bool>>(false)};
  SyncLoopFn loop = r.loop ? r.loop : SyncLoopFn(&service::sync::sync_loop);
  std::thread([loop, serial, interval, stop = entry.stop_event, finished = entry.finished] {
    try {
      loop(&driver_factory, DB.string(), serial, interval,
           [](const nlohmann::ordered_json& events, const std::string& type) { broadcast(events, type); }, stop);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "sync thread for %s ended: %s\n", serial.c_str(), e.what());
    } catch (...) {
      std::fprintf(stderr, "sync thread for %s ended by an unknown failure\n", serial.c_str());
    }
    finished->store(true);
  }).detach();
  r.threads.push_back(std::move(entry));
}

void stop_sync_thread(const std::string& serial) {
  auto& r = registry();
  std::lock_guard<std::mutex> lk(r.mutex);
  for (auto it = r.threads.begin(); it != r.threads.end();) {
    if (it->dev_sn == serial) {
      it->stop_event->set();
      it = r.threads.erase(it);
    } else {
      ++it;
    }
  }
}

std::vector<SyncThread> active_threads() {
  auto& r = registry();
  std::lock_guard<std::mutex> lk(r.mutex);
  return r.threads;
}

std::optional<long long> parse_whole_number(const std::string& text) {
  // Surrounding white space is allowed here, as for a value typed into a settings field.
  return parse_int(trim(text));
}

int sync_interval() {
  constexpr int DEFAULT_INTERVAL = 5;
  std::optional<std::string> text;
  {
    auto conn = storage::connect(DB.string());
    auto row = conn.query_one("SELECT value FROM setting WHERE key='sync_interval_s'");
    if (row && !(*row)[0].is_null()) text = (*row)[0].as_text();
  }
  std::optional<long long> n;
  if (text) n = parse_whole_number(*text);
  if (!n || *n < std::numeric_limits<int>::min() || *n > std::numeric_limits<int>::max()) {
    // One bad value must not keep every terminal (or the whole server) from starting.
    log("api")->warn("sync interval: '{}' is not a whole number of seconds — using {}", text.value_or(""),
                     DEFAULT_INTERVAL);
    return DEFAULT_INTERVAL;
  }
  return static_cast<int>(*n);
}

}  // namespace talvo::app::api::config
