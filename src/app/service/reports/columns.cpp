/*
 * Answers, from constant tables, which columns a report kind has, in what order, and how each is
 * labelled, grouped, aligned and weighted. The per-kind weight tables are the source: keys_of
 * derives the column orders from them, and ORDER, SECTION_CONFIG and COL_W map a kind's name to
 * spans over these static arrays. The public functions are thin lookups through find_entry and
 * contains. A key or kind without an entry yields an empty answer or a default, except in
 * order_of, which throws. Header bands refer to columns by position, so they depend on the order
 * of the weight tables.
 */
#include "app/service/reports/columns.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>

namespace talvo::app::service::reports {
namespace {

using SV = std::string_view;

template <std::size_t N>
constexpr bool contains(const std::array<SV, N>& set, SV key) {
  // A linear scan with an exact, case-sensitive comparison; the largest set searched this way has
  // 22 keys.
  return std::find(set.begin(), set.end(), key) != set.end();
}

constexpr SV kNoPunches = "no punches in this range \u2014 pick another range or check device sync";
constexpr SV kNoMatch = "no employees match the selection \u2014 clear filters or pick a busier range";
constexpr SV kNoSalary =
    "no employees with a salary set in this range \u2014 set monthly salary on the user form first";

// users and devices have no entry, since generate still writes a document for them when there are
// no rows.
constexpr std::array<std::pair<SV, SV>, 6> EMPTY_RANGE_MSGS = {{
    {"attendance", kNoPunches},
    {"timesheet", kNoPunches},
    {"attendance_summary", kNoPunches},
    {"attendance_card", kNoMatch},
    {"salary", kNoSalary},
    {"salary_ledger", kNoSalary},
}};

// A kind's columns in document order, each with its relative width in the table PDF.
struct Weight {
  // A view of a string literal, so the key outlives any span or copy taken of it.
  SV key;
  double w;
};
// The position of an entry is its position in the documents. Inserting or moving a column in one
// of these tables also shifts the positions that the kind's bands further down refer to.
constexpr std::array<Weight, 6> kAttendanceCols = {{
    {"pin", 14}, {"name", 32}, {"department", 24}, {"timestamp", 38}, {"verify_method", 24}, {"punch_type", 18}}};
constexpr std::array<Weight, 17> kTimesheetCols = {{
    {"date", 20}, {"pin", 12}, {"name", 28}, {"department", 22}, {"in", 24}, {"out", 24},
    {"office_hours", 16}, {"break_hours", 16}, {"hours", 14}, {"late", 10}, {"late_min", 14},
    {"early", 10}, {"early_min", 14}, {"half_day", 12}, {"overtime_min", 18}, {"missing_punchout", 18},
    {"holiday", 12}}};
constexpr std::array<Weight, 10> kSummaryCols = {{
    {"pin", 10}, {"name", 26}, {"department", 20}, {"present", 16}, {"missing_out", 18},
    {"late", 12}, {"leave_days", 16}, {"hours", 14}, {"overtime_min", 18}, {"attendance_pct", 16}}};
// Ends in estimated_pay where the ledger has net_pay; the two keys carry the same header label.
constexpr std::array<Weight, 14> kSalaryCols = {{
    {"pin", 12}, {"name", 28}, {"department", 20}, {"days", 12}, {"monthly_salary", 24},
    {"overtime_pay", 20}, {"holiday_work_pay", 20}, {"gross", 22}, {"late_deduction", 20},
    {"missed_out_deduction", 22}, {"unpaid_leave_deduction", 22}, {"absent_deduction", 22},
    {"deductions", 22}, {"estimated_pay", 24}}};
// The salary columns with bank_name and account_no inserted after department, which moves the
// columns behind them two positions to the right.
constexpr std::array<Weight, 16> kLedgerCols = {{
    {"pin", 12}, {"name", 26}, {"department", 18}, {"bank_name", 22}, {"account_no", 28}, {"days", 12},
    {"monthly_salary", 22}, {"overtime_pay", 18}, {"holiday_work_pay", 18}, {"gross", 20},
    {"late_deduction", 18}, {"missed_out_deduction", 20}, {"unpaid_leave_deduction", 20},
    {"absent_deduction", 20}, {"deductions", 20}, {"net_pay", 24}}};
constexpr std::array<Weight, 8> kUsersCols = {{
    {"pin", 16}, {"name", 36}, {"department", 24}, {"card_no", 28}, {"privilege", 20},
    {"enroll_status", 28}, {"monthly_salary", 26}, {"shift_start", 20}}};
constexpr std::array<Weight, 7> kDevicesCols = {{
    {"name", 40}, {"serial", 36}, {"ip", 28}, {"model", 30}, {"firmware", 24}, {"status", 18}, {"last_seen", 34}}};

// The keys of a kind's columns, in order.
template <std::size_t N>
constexpr std::array<SV, N> keys_of(const std::array<Weight, N>& cols) {
  // Deriving the order from the weight table means that a column listed for a kind cannot lack a
  // weight, and the two lists cannot drift apart.
  std::array<SV, N> keys{};
  for (std::size_t i = 0; i < N; ++i) keys[i] = cols[i].key;
  return keys;
}
// Named arrays with static storage, because the spans in ORDER point into them and do not own the
// keys.
constexpr auto kAttendance = keys_of(kAttendanceCols);
constexpr auto kTimesheet = keys_of(kTimesheetCols);
constexpr auto kSummary = keys_of(kSummaryCols);
constexpr auto kSalary = keys_of(kSalaryCols);
constexpr auto kLedger = keys_of(kLedgerCols);
constexpr auto kUsers = keys_of(kUsersCols);
constexpr auto kDevices = keys_of(kDevicesCols);

// attendance_card has no weight table, so its order comes straight from CARD_FLAT_COLS.
const std::array<std::pair<SV, Cols>, 8> ORDER = {{
    {"attendance", kAttendance},
    {"timesheet", kTimesheet},
    {"attendance_summary", kSummary},
    {"salary", kSalary},
    {"salary_ledger", kLedger},
    {"users", kUsers},
    {"devices", kDevices},
    {"attendance_card", CARD_FLAT_COLS},
}};

// A key without an entry is still printable: present and missing_out of the summary have none, and
// _header_label builds their headers from the key. The array length is spelled out, so it must
// grow with a new label; a length that is too large would leave entries with an empty key and an
// empty label.
constexpr std::array<std::pair<SV, SV>, 48> COL_LABELS = {{
    {"pin", "PIN"},
    {"name", "Employee Name"},
    {"department", "Department"},
    {"bank_name", "Bank Name"},
    {"account_no", "Account Number"},
    {"days", "Days Worked"},
    {"monthly_salary", "Base Salary (Rs)"},
    {"overtime_min", "Overtime (Min)"},
    {"overtime_pay", "Overtime Pay (+) (Rs)"},
    {"holiday_work_pay", "Holiday Pay (+) (Rs)"},
    {"gross", "Gross Salary (Rs)"},
    {"late_deduction", "Late Deduction (\u2212) (Rs)"},
    {"missed_out_deduction", "Missed Punch Deduction (\u2212) (Rs)"},
    {"unpaid_leave_deduction", "Unpaid Leave Deduction (\u2212) (Rs)"},
    {"absent_deduction", "Absent Deduction (\u2212) (Rs)"},
    {"deductions", "Total Deductions (\u2212) (Rs)"},
    {"estimated_pay", "Net Payable (Rs)"},
    {"net_pay", "Net Payable (Rs)"},
    {"in", "Punch In"},
    {"out", "Punch Out"},
    {"weekday", "Day"},
    {"shift", "Shift"},
    {"status", "Status"},
    {"office_hours", "Scheduled Hours"},
    {"break_hours", "Break Hours"},
    {"hours", "Actual Hours"},
    {"late", "Late"},
    {"late_min", "Late (Min)"},
    {"early", "Early"},
    {"early_min", "Early (Min)"},
    {"half_day", "Half Day"},
    {"missing_punchout", "Missing Punchout"},
    {"holiday", "Holiday"},
    {"verify_method", "Verify Method"},
    {"punch_type", "Punch Type"},
    {"timestamp", "Timestamp"},
    {"date", "Date"},
    {"card_no", "Card No"},
    {"privilege", "Privilege"},
    {"leave_days", "Unpaid Leave"},
    {"attendance_pct", "Attendance %"},
    {"enroll_status", "Enroll Status"},
    {"shift_start", "Shift Start"},
    {"serial", "Serial"},
    {"ip", "IP Address"},
    {"model", "Model"},
    {"firmware", "Firmware"},
    {"last_seen", "Last Seen"},
}};

// Positions count from 0 in kSalaryCols: 4 to 7 run from monthly_salary to gross, 8 to 12 from
// late_deduction to deductions, and 13 is estimated_pay. Nothing here checks them against the
// column table, so the two must be changed together.
constexpr std::array<Band, 5> kSalaryBands = {{
    {0, 2, "EMPLOYEE PROFILE", "#312e81"},
    {3, 3, "ATTENDANCE", "#1e293b"},
    {4, 7, "EARNINGS & ADDITIONS (+)", "#065f46"},
    {8, 12, "DEDUCTIONS & PENALTIES (\u2212)", "#991b1b"},
    {13, 13, "NET DISBURSEMENT", "#1e1b4b"},
}};
// The first band takes in the two bank columns, so the later bands sit two positions higher than
// their salary counterparts: earnings at 6 to 9 instead of 4 to 7.
constexpr std::array<Band, 5> kLedgerBands = {{
    {0, 4, "EMPLOYEE & BANK PROFILE", "#312e81"},
    {5, 5, "ATTENDANCE", "#1e293b"},
    {6, 9, "EARNINGS & ADDITIONS (+)", "#065f46"},
    {10, 14, "DEDUCTIONS & PENALTIES (\u2212)", "#991b1b"},
    {15, 15, "NET DISBURSEMENT", "#1e1b4b"},
}};
// 4 to 8 run from in to hours, and 9 to 16 from late to holiday.
constexpr std::array<Band, 3> kTimesheetBands = {{
    {0, 3, "EMPLOYEE & DATE", "#312e81"},
    {4, 8, "SHIFT TIMINGS & DURATION", "#1e293b"},
    {9, 16, "EXCEPTIONS, PENALTIES & OVERTIME", "#065f46"},
}};
constexpr std::array<Band, 2> kSummaryBands = {{
    {0, 3, "EMPLOYEE & DATE", "#312e81"},
    {4, 7, "DAILY ATTENDANCE SUMMARY", "#1e293b"},
}};
constexpr std::array<Band, 2> kAttendanceBands = {{
    {0, 2, "EMPLOYEE PROFILE", "#312e81"},
    {3, 5, "DEVICE CLOCKING EVENT", "#1e293b"},
}};
constexpr std::array<Band, 3> kUsersBands = {{
    {0, 2, "EMPLOYEE IDENTITY", "#312e81"},
    {3, 5, "ACCESS CREDENTIALS", "#1e293b"},
    {6, 7, "COMPENSATION & SCHEDULE", "#065f46"},
}};
// Position 2 is ip, so the second band opens with model.
constexpr std::array<Band, 2> kDevicesBands = {{
    {0, 2, "DEVICE IDENTIFIER", "#312e81"},
    {3, 6, "HARDWARE HEALTH & TELEMETRY", "#1e293b"},
}};

// attendance_card is left out, and section_config answers an empty span for it.
const std::array<std::pair<SV, std::span<const Band>>, 7> SECTION_CONFIG = {{
    {"salary", kSalaryBands},
    {"salary_ledger", kLedgerBands},
    {"timesheet", kTimesheetBands},
    {"attendance_summary", kSummaryBands},
    {"attendance", kAttendanceBands},
    {"users", kUsersBands},
    {"devices", kDevicesBands},
}};

// format_cell tests this set before COUNT_COLS, so a key added to both would print as an amount.
// At present they share none.
constexpr std::array<SV, 11> MONEY_COLS = {
    "monthly_salary", "overtime_pay", "holiday_work_pay", "gross", "late_deduction", "missed_out_deduction",
    "unpaid_leave_deduction", "absent_deduction", "deductions", "estimated_pay", "net_pay"};
constexpr std::array<SV, 10> COUNT_COLS = {"days", "late_days", "missed_out_days", "holiday_days",
                                           "holiday_work_days", "unpaid_leave_days", "absent_days",
                                           "late_min", "early_min", "overtime_min"};
// COUNT_COLS without holiday_work_days, unpaid_leave_days and absent_days.
constexpr std::array<SV, 7> SHEET_COUNT_COLS = {"days", "late_days", "missed_out_days", "holiday_days",
                                                "late_min", "early_min", "overtime_min"};
constexpr std::array<SV, 5> FLAG_COLS = {"late", "early", "half_day", "holiday", "missing_punchout"};
// A list of its own, not derived from the money and count sets: besides the eleven amounts it
// holds hours, office_hours and break_hours. A new numeric column needs its own entry here to be
// aligned right.
constexpr std::array<SV, 22> RIGHT_ALIGN = {
    "absent_deduction", "break_hours", "days", "deductions", "early_min", "estimated_pay",
    "gross", "holiday_days", "holiday_work_days", "holiday_work_pay", "hours", "late_days",
    "late_deduction", "late_min", "missed_out_days", "missed_out_deduction", "monthly_salary", "net_pay",
    "office_hours", "overtime_min", "overtime_pay", "unpaid_leave_deduction"};

const std::array<std::pair<SV, std::span<const Weight>>, 7> COL_W = {{
    {"attendance", kAttendanceCols},
    {"timesheet", kTimesheetCols},
    {"attendance_summary", kSummaryCols},
    {"salary", kSalaryCols},
    {"salary_ledger", kLedgerCols},
    {"users", kUsersCols},
    {"devices", kDevicesCols},
}};

// attendance_summary and attendance_card are absent and so get 'C', as does an unknown kind.
constexpr std::array<SV, 6> TEMPLATE_A = {"salary", "salary_ledger", "timesheet", "attendance", "users", "devices"};

template <typename T, std::size_t N>
const T* find_entry(const std::array<std::pair<SV, T>, N>& table, SV key) {
  // The binding must stay a reference: the function returns the address of v inside the table,
  // which would dangle if the pair were copied. The tables are static, so callers may keep the
  // pointer.
  for (const auto& [k, v] : table)
    if (k == key) return &v;
  return nullptr;
}

}  // namespace

bool is_report_kind(std::string_view kind) { return contains(TYPES, kind); }
bool is_report_format(std::string_view fmt) { return contains(FORMATS, fmt); }

std::optional<std::string_view> empty_range_msg(std::string_view kind) {
  if (const SV* m = find_entry(EMPTY_RANGE_MSGS, kind)) return *m;
  return std::nullopt;
}

Cols order_of(std::string_view kind) {
  // Copies the span, not the keys, so the result stays valid for the life of the program.
  if (const Cols* c = find_entry(ORDER, kind)) return *c;
  throw std::out_of_range("no column order for report kind " + std::string(kind));
}

bool has_order(std::string_view kind) { return find_entry(ORDER, kind) != nullptr; }

std::optional<std::string_view> col_label(std::string_view key) {
  if (const SV* l = find_entry(COL_LABELS, key)) return *l;
  return std::nullopt;
}

std::span<const Band> section_config(std::string_view kind) {
  if (const auto* b = find_entry(SECTION_CONFIG, kind)) return *b;
  return {};
}

bool is_money_col(std::string_view key) { return contains(MONEY_COLS, key); }
bool is_count_col(std::string_view key) { return contains(COUNT_COLS, key); }
bool is_sheet_count_col(std::string_view key) { return contains(SHEET_COUNT_COLS, key); }
bool is_flag_col(std::string_view key) { return contains(FLAG_COLS, key); }
bool is_right_aligned(std::string_view key) { return contains(RIGHT_ALIGN, key); }

std::optional<double> col_weight(std::string_view kind, std::string_view key) {
  // Looks up the kind first and then the key within it, since weights differ by kind: gross is 22
  // for salary and 20 for salary_ledger, and net_pay has a weight only in the ledger.
  const auto* ws = find_entry(COL_W, kind);
  if (ws == nullptr) return std::nullopt;
  for (const Weight& w : *ws)
    if (w.key == key) return w.w;
  return std::nullopt;
}

char template_kind(std::string_view kind) { return contains(TEMPLATE_A, kind) ? 'A' : 'C'; }

}  // namespace talvo::app::service::reports
