// Sites as the cloud push sees them: what each one holds and how far its push has come.
#pragma once

#include "app/storage/db.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace talvo::app::storage {

// One site's counts.
struct SiteSummary {
  std::int64_t id = 0;
  std::string name;             // empty when the site has none
  std::int64_t devices = 0;     // terminals of the site
  std::int64_t users = 0;       // employees, counted as the push selects them
  std::int64_t punches = 0;     // every punch of the site
  std::int64_t last_rowid = 0;  // the push's cursor; 0 before the first push
  std::int64_t unpushed = 0;    // punches past the cursor that carry a UTC time
};

// Every site, by id.
std::vector<SiteSummary> site_summaries(Connection& conn);

}  // namespace talvo::app::storage
