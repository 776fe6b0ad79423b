// The machine's print service (CUPS): the destinations it knows and handing it a file.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace talvo::platform {

// What became of one print request.
struct PrintResult {
  bool accepted = false;
  int job_id = 0;     // the service's job number when accepted
  std::string error;  // why not, when refused
};

// The two things the server asks of a print service.
class PrintService {
 public:
  virtual ~PrintService() = default;
  // The names of the destinations the service knows, in its order, each once; empty when
  // there are none or the service cannot be reached. Never throws.
  virtual std::vector<std::string> list() = 0;
  // Queues `file` on the destination named `printer`, or on the service's default destination
  // when `printer` is empty. Accepted means the service took the job; the printing itself is
  // not followed. Never throws.
  virtual PrintResult print(const std::filesystem::path& file, const std::string& printer,
                            const std::string& title) = 0;
};

// True for a name the print service could hold as a destination name: 1 to 127 printable
// characters, none of them a blank, "/", "\", "'", '"' or "#".
bool valid_printer_name(const std::string& name);

// The print service reached through libcups. It follows the client configuration of the
// environment (CUPS_SERVER, client.conf) as it is at each call.
class CupsPrintService : public PrintService {
 public:
  std::vector<std::string> list() override;
  PrintResult print(const std::filesystem::path& file, const std::string& printer, const std::string& title) override;
};

// The process's print service: CUPS.
std::shared_ptr<PrintService> system_print_service();

}  // namespace talvo::platform
