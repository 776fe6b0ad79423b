// The events journal, read a page at a time.
#pragma once

#include "app/service/attendance/common.hpp"

#include <nlohmann/json.hpp>

#include <string>

namespace talvo::app::service::attendance {

// What a page of the journal is asked for. Empty texts and a zero status filter nothing.
struct EventQuery {
  long long limit = 50;
  long long offset = 0;
  long long status = 0;  // the HTTP status of the request an entry records
  std::string method;    // its method, in any case
  std::string page;      // where it went
  std::string q;         // part of what it did or who did it
  std::string from;      // first day, YYYY-MM-DD
  std::string to;        // last day
};

// A page of journal entries, newest first, each with its payload as JSON, and the total of
// the filter.
struct EventPage {
  nlohmann::ordered_json rows = nlohmann::ordered_json::array();
  long long total = 0;
};

// The page asked for. A stored payload that is no JSON fails it (the parser throws). Reads
// stop with the DbError of a stopped statement once `gone` answers true.
EventPage read_events(const EventQuery& query, Gone gone);

}  // namespace talvo::app::service::attendance
