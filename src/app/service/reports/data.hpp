// The report data in one include: period and time helpers, the rule in
// force, punch, timesheet, summary, salary and ledger rows, the listings and
// the attendance cards. Every fetcher takes the caller's open connection.
#pragma once

#include "app/service/reports/access.hpp"
#include "app/service/reports/card.hpp"
#include "app/service/reports/common.hpp"
#include "app/service/reports/ledger.hpp"
#include "app/service/reports/listings.hpp"
#include "app/service/reports/numbers.hpp"
#include "app/service/reports/period.hpp"
#include "app/service/reports/rule.hpp"
#include "app/service/reports/salary.hpp"
#include "app/service/reports/summary.hpp"
#include "app/service/reports/timesheet.hpp"
#include "app/service/reports/vocab.hpp"
