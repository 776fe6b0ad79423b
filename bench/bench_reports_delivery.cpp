// Report delivery: the bulk download of 200 monthly XLSX reports (rows read, files zipped by our
// writer) beside deflating the same files with zlib alone, in the same run: best times and their
// ratio; and the preview of a 100,000-row XLSX report: time and peak memory beside the file size.

#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "app/service/delivery/preview.hpp"
#include "app/service/delivery/stored.hpp"
#include "app/service/reports/render.hpp"
#include "app/storage/db.hpp"
#include "app/storage/schema.hpp"
#include "timing.hpp"

namespace dl = talvo::app::service::delivery;
namespace rep = talvo::app::service::reports;
namespace st = talvo::app::storage;
namespace fs = std::filesystem;

namespace {

constexpr int kReports = 200;
constexpr int kEmployees = 40;
constexpr int kPreviewRows = 100000;
constexpr int kRounds = 7;

// A month's timesheet-like workbook: one row per employee and day.
std::string monthly_workbook(int seed) {
  // Gives 40 x 30 = 1200 rows. The seed shifts the employee names, so the 200 workbooks differ:
  // employee 0 is "Employee 0" in the first and "Employee 5" in the sixth.
  rep::ReportRows rows;
  for (int e = 0; e < kEmployees; ++e) {
    for (int d = 1; d <= 30; ++d) {
      rows.push_back(rep::Json{{"pin", std::to_string(1000 + e)},
                               {"name", "Employee " + std::to_string(e + seed)},
                               {"card_no", "C" + std::to_string(d * 7 + e)},
                               {"privilege", (e + d) % 3 ? 0 : 14},
                               {"department", e % 2 ? "Operations" : "Finance"}});
    }
  }
  return rep::render_document("users", rows, "xlsx", "Timesheet", "March", {});
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The baseline: each file read and deflated raw with its CRC-32, nothing around it.
std::size_t zlib_alone(const std::vector<fs::path>& files) {
  std::size_t total = 0;
  for (const auto& f : files) {
    const std::string data = read_file(f);
    z_stream zs{};
    // Negative window bits select raw deflate without the zlib header and trailer, the form a ZIP
    // entry holds.
    deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    // deflateBound needs the initialised stream. With room for the worst case, a single Z_FINISH
    // call can complete the file.
    std::string out(deflateBound(&zs, data.size()) + 16, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    // zlib counts input in a uInt, so this suits files below 4 GiB, far above the workbooks here.
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    deflate(&zs, Z_FINISH);
    // Adding the checksum's lowest bit makes the result depend on it, so the CRC work cannot be
    // optimised away. The total is therefore the compressed size plus up to one per file.
    total += zs.total_out + crc32_z(0, reinterpret_cast<const Bytef*>(data.data()), data.size()) % 2;
    deflateEnd(&zs);
  }
  return total;
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/talvo-bench-delivery-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  const fs::path dir = tmpl;
  const std::string db_path = (dir / "app.db").string();
  std::vector<fs::path> files;
  std::vector<std::int64_t> ids;
  {
    // The connection lives in this block, so it is closed before archive_reports opens the
    // database by its path.
    st::Connection db = st::connect(db_path);
    st::seed(db);
    db.commit();
    for (int i = 0; i < kReports; ++i) {
      const fs::path f = dir / ("timesheet-2024-03-01-2024-03-31-v" + std::to_string(i + 1) + ".xlsx");
      const std::string bytes = monthly_workbook(i);
      // The temporary stream is flushed and closed at the end of this statement, so the file is
      // complete before its size is taken or it is read.
      std::ofstream(f, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      files.push_back(f);
      // Each file gets a row with its path and a version from 1 to 200; the row ids collected
      // below are what the archive is asked for.
      db.execute("INSERT INTO report (kind, filters_json, format, file_path, version, generated_by) "
                 "VALUES ('timesheet', '{}', 'xlsx', ?, ?, 'admin')",
                 {f.string(), i + 1});
      ids.push_back(db.last_insert_rowid());
    }
    // The rows must be committed, since archive_reports gets the path and not this connection.
    db.commit();
  }
  std::uintmax_t input = 0;
  for (const auto& f : files) input += fs::file_size(f);

  const dl::Caller admin{"admin", std::nullopt};
  std::size_t archive_size = 0;
  // Both sides cover the same 200 files, and the archive side also looks up the rows and builds
  // the ZIP structure.
  const auto t = talvo::bench::best_alternating(
      kRounds, [&] { archive_size = dl::archive_reports(db_path, admin, ids).size(); }, [&] { (void)zlib_alone(files); });
  std::printf("bulk download: %d XLSX reports, %ju bytes in, archive %zu bytes\n", kReports, input, archive_size);
  std::printf("  archive_reports  %8.2f ms\n", t.ours_ms);
  std::printf("  zlib alone       %8.2f ms\n", t.baseline_ms);
  std::printf("  ratio archive/zlib: %.2fx\n", t.ratio());

  // The preview of a long report.
  rep::ReportRows rows;
  rows.reserve(kPreviewRows);
  for (int i = 0; i < kPreviewRows; ++i) {
    rows.push_back(rep::Json{{"pin", std::to_string(100000 + i)}, {"name", "Employee " + std::to_string(i)},
                             {"card_no", "C" + std::to_string(i)}, {"privilege", i % 2 ? 14 : 0},
                             {"department", i % 3 ? "Operations" : "Finance"}});
  }
  const fs::path big = dir / "users-big.xlsx";
  {
    // Kept in its own block so that the workbook bytes are freed before the preview is measured.
    const std::string bytes = rep::render_document("users", rows, "xlsx", "Users", "All", {});
    std::ofstream(big, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  // A forked child starts with its parent's memory, so 100,000 rows still held here would raise
  // the measured peak. clear alone keeps the vector's capacity; shrink_to_fit asks for it to be
  // released.
  rows.clear();
  rows.shrink_to_fit();
  std::size_t shown = 0;
  std::vector<double> times;
  // Seven separate timings are kept, not just the best, so the report can show the median with the
  // fastest and slowest run. `shown` is set here because a child's write would not reach this
  // process.
  for (int i = 0; i < kRounds; ++i) times.push_back(talvo::bench::time_ms([&] { shown = dl::preview_xlsx(big).rows.size(); }));
  const auto spread = talvo::bench::spread_of(times);
  const long peak = talvo::bench::child_peak_kib([&] { (void)dl::preview_xlsx(big); });
  // A child that does nothing shows the memory any fork starts with; the preview's own share is
  // roughly the peak minus this.
  const long idle = talvo::bench::child_peak_kib([] {});
  std::printf("preview: XLSX of %d rows, %ju bytes, %zu rows shown\n", kPreviewRows, fs::file_size(big), shown);
  std::printf("  preview_xlsx     %8.2f ms median (%.2f .. %.2f)   peak %ld KiB (idle child %ld KiB)\n", spread.median,
              spread.min, spread.max, peak, idle);

  // A failed cleanup is ignored, so it cannot turn a finished run into an error.
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
