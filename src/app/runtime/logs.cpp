#include "app/runtime/logs.hpp"

#include <spdlog/details/file_helper.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/spdlog.h>

#include <unistd.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <system_error>

namespace talvo::app::runtime {

namespace fs = std::filesystem;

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

}  // namespace

void attach_console() {
  auto& l = logging();
  std::lock_guard<std::mutex> lk(l.mutex);
  if (l.console) return;
  l.console = std::make_shared<ConsoleSink>();
  l.console->set_formatter(make_formatter("%*:%n:%v"));
  l.console->set_level(spdlog::level::warn);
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

}  // namespace talvo::app::runtime
