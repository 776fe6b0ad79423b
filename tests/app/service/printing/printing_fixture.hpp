// A print service that records what it is given, and a clock that stands where a test puts
// it: both installed into the automatic printing for the life of a `PrintingHooks`.
#pragma once

#include "app/service/printing/auto_print.hpp"
#include "platform/printers.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace talvo::test::printing {

namespace chr = std::chrono;

class RecordingPrintService : public platform::PrintService {
 public:
  struct Job {
    std::string file, printer, title, bytes;
  };

  std::vector<std::string> list() override {
    std::lock_guard lk(mu_);
    ++list_calls_;
    return printers_;
  }
  platform::PrintResult print(const std::filesystem::path& file, const std::string& printer,
                              const std::string& title) override {
    std::ifstream in(file, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::lock_guard lk(mu_);
    jobs_.push_back({file.string(), printer, title, bytes});
    platform::PrintResult r;
    if (refusal_.empty()) {
      r.accepted = true;
      r.job_id = static_cast<int>(jobs_.size());
    } else {
      r.error = refusal_;
    }
    return r;
  }

  void set_printers(std::vector<std::string> names) {
    std::lock_guard lk(mu_);
    printers_ = std::move(names);
  }
  // Empty: every job is accepted; otherwise every job is refused with this reason.
  void refuse_with(std::string reason) {
    std::lock_guard lk(mu_);
    refusal_ = std::move(reason);
  }
  std::vector<Job> jobs() const {
    std::lock_guard lk(mu_);
    return jobs_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> printers_;
  std::string refusal_;
  std::vector<Job> jobs_;
  int list_calls_ = 0;
};

// A local wall-clock time from its parts.
inline chr::local_seconds at(int y, unsigned m, unsigned d, int hh, int mm, int ss = 0) {
  return chr::local_days{chr::year{y} / chr::month{m} / chr::day{d}} + chr::hours{hh} + chr::minutes{mm} +
         chr::seconds{ss};
}

// Installs the recording service and the test's clock; the day's record starts empty.
class PrintingHooks {
 public:
  PrintingHooks() {
    namespace p = app::service::printing;
    p::set_print_service(service);
    p::set_clock([this] {
      std::lock_guard lk(mu_);
      return now_;
    });
    p::_reset_day_record();
  }
  ~PrintingHooks() {
    namespace p = app::service::printing;
    p::set_print_service(nullptr);
    p::set_clock({});
    p::_reset_day_record();
  }
  void set_now(chr::local_seconds t) {
    std::lock_guard lk(mu_);
    now_ = t;
  }

  std::shared_ptr<RecordingPrintService> service = std::make_shared<RecordingPrintService>();

 private:
  std::mutex mu_;
  chr::local_seconds now_ = at(2025, 3, 5, 12, 0);
};

}  // namespace talvo::test::printing
