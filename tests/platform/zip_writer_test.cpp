// The ZIP writer against Info-ZIP's unzip and Python's zipfile: members, contents, CRCs, local
// DOS times and the end record.
#include "platform/zip_writer.hpp"

#include "support/zip_tools.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using talvo::platform::dos_date_time;
using talvo::platform::ZipWriter;

namespace {

// Two lower-case digits for each byte, high half first, so "PK" gives "504b". Members are compared
// in this form because zip_members reports their data as hex. The loop variable is unsigned so
// that a byte such as 0xEF indexes digit 14 and not a negative position.
std::string hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 0xF];
  }
  return out;
}

// Reads the fields as local time in the zone in force at the call, so a ZoneGuard has to be in
// place first.
std::time_t local_time(int y, int mo, int d, int h, int mi, int s) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // -1 leaves it to mktime to work out whether daylight saving time applies on that date.
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

// Runs the test body in a fixed time zone, restoring the one before.
class ZoneGuard {
 public:
  explicit ZoneGuard(const char* zone) {
    // The old value is copied before setenv, which may invalidate the pointer that getenv
    // returned.
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ZoneGuard() {
    if (old_) ::setenv("TZ", old_->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }

 private:
  // Empty when TZ was not set at all, in which case the destructor removes the variable instead of
  // setting it to an empty text.
  std::optional<std::string> old_;
};

}  // namespace

TEST(ZipWriter, EmptyArchiveIsTheEndRecordAlone) {
  ZipWriter z;
  const std::string archive = z.finish();
  // The end record is a 4-byte signature and 18 further bytes. With no members and no comment, all
  // its counts, sizes and offsets are zero.
  ASSERT_EQ(archive.size(), 22u);
  EXPECT_EQ(archive, std::string("PK\x05\x06", 4) + std::string(18, '\0'));
  EXPECT_EQ(talvo::test::zip_members(archive), nlohmann::json::array());
}

TEST(ZipWriter, MembersReadBackWithTheirBytesAndLocalTimes) {
  ZoneGuard zone("Asia/Kolkata");  // +05:30, so a UTC date would show
  std::string binary(70000, '\0');
  // The pattern repeats every 251 bytes and takes each value from 0 to 250, so it holds NULs and
  // high bytes yet compresses well. At 70000 bytes the member is also longer than a 16-bit length
  // can express.
  for (std::size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>((i * 7919) % 251);
  struct Member {
    std::string name;
    std::string data;
    std::time_t when;
    std::vector<int> shown;  // date and time as the readers show them
  };
  // DOS times count seconds in twos, so 31 is shown as 30 and 59 as 58. The 1975 date lies before
  // the first year of the format and comes back as 1 January 1980. The other members cover a byte
  // order mark with CRLF line ends, no data at all, and a UTF-8 name.
  const std::vector<Member> members = {
      {"timesheet-2024-03-01-2024-03-31-v1.csv", "\xEF\xBB\xBFpin,name\r\n1,Ann\r\n",
       local_time(2024, 3, 31, 17, 45, 31), {2024, 3, 31, 17, 45, 30}},
      {"empty.txt", "", local_time(2001, 1, 2, 3, 4, 6), {2001, 1, 2, 3, 4, 6}},
      {"bin.dat", binary, local_time(2099, 12, 31, 23, 59, 59), {2099, 12, 31, 23, 59, 58}},
      {"M\xC3\xA4rz-\xD0\xBE\xD1\x82\xD1\x87\xD1\x91\xD1\x82.pdf", std::string(5000, 'x'),
       local_time(2025, 7, 1, 0, 0, 0), {2025, 7, 1, 0, 0, 0}},
      {"old.txt", "before 1980", local_time(1975, 6, 1, 12, 0, 0), {1980, 1, 1, 0, 0, 0}},
  };
  ZipWriter z;
  for (const auto& m : members) z.add(m.name, m.data, m.when);
  EXPECT_EQ(z.count(), members.size());
  const std::string archive = z.finish();

  const auto tested = talvo::test::unzip_test(archive);
  EXPECT_EQ(tested.exit_code, 0) << tested.output;
  const auto read = talvo::test::zip_members(archive);
  ASSERT_EQ(read.size(), members.size());
  for (std::size_t i = 0; i < members.size(); ++i) {
    SCOPED_TRACE(members[i].name);
    EXPECT_EQ(read[i]["name"], members[i].name);
    EXPECT_EQ(read[i]["size"], members[i].data.size());
    // This holds for empty.txt too: a member without data is also marked as deflated.
    EXPECT_EQ(read[i]["compress_type"], 8) << "deflated";
    EXPECT_EQ(read[i]["date_time"], nlohmann::json(members[i].shown));
    EXPECT_EQ(read[i]["data"], hex(members[i].data));
  }
  // The data of bin.dat and the PDF member alone come to 75000 bytes, so storing them unpacked
  // could not stay below this limit.
  EXPECT_LT(archive.size(), 20000u) << "the repetitive members are compressed";
  // zipinfo shows the same local times.
  const std::string info = talvo::test::zipinfo(archive);
  EXPECT_NE(info.find("20240331.174530"), std::string::npos) << info;
  EXPECT_NE(info.find("timesheet-2024-03-01-2024-03-31-v1.csv"), std::string::npos) << info;
  // The writer is empty again after finish().
  EXPECT_EQ(z.count(), 0u);
  // A second finish() gives the bare 22-byte end record, so nothing of the first archive is
  // carried over.
  EXPECT_EQ(z.finish().size(), 22u);
}

TEST(ZipWriter, FilesAreDatedWithTheirModificationTime) {
  ZoneGuard zone("America/New_York");
  const fs::path dir = fs::temp_directory_path() / ("talvo-zip-writer-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path file = dir / "report.xlsx";
  std::ofstream(file, std::ios::binary) << "PK-not-really";
  // 01:30 happens twice that night, but both instants read the same on a local clock, so the
  // expected time holds whichever one mktime picks.
  const std::time_t when = local_time(2023, 11, 5, 1, 30, 20);  // the hour that repeats in New York
  const struct timespec times[2] = {{when, 0}, {when, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);

  ZipWriter z;
  z.add_file("report.xlsx", file);
  // A missing file and a folder must both throw, and the single member read back below shows that
  // neither left an entry behind.
  EXPECT_THROW(z.add_file("gone.xlsx", dir / "gone.xlsx"), std::system_error);
  EXPECT_THROW(z.add_file("dir", dir), std::system_error);
  const auto read = talvo::test::zip_members(z.finish());
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0]["date_time"], nlohmann::json({2023, 11, 5, 1, 30, 20}));
  EXPECT_EQ(read[0]["data"], hex("PK-not-really"));
  fs::remove_all(dir);
}

TEST(ZipWriter, DosTimesAreClampedToTheFormatsYears) {
  ZoneGuard zone("UTC");
  // The date holds the years since 1980 from bit 9, the month from bit 5 and the day below. The
  // time holds the hour from bit 11, the minute from bit 5 and half the seconds below. For
  // 2024-02-29 13:07:44 that is 44, 2, 29 and 13, 7, 22. The year 2200 is beyond the seven year
  // bits and is held at the last value, 2107-12-31 23:59:58.
  struct Case {
    std::time_t t;
    std::uint16_t date, time;
  } cases[] = {
      {0, (0 << 9) | (1 << 5) | 1, 0},                                          // 1970: 1980-01-01
      {local_time(1980, 1, 1, 0, 0, 1), (0 << 9) | (1 << 5) | 1, 0},             // odd second rounds down
      {local_time(2024, 2, 29, 13, 7, 44), (44 << 9) | (2 << 5) | 29, (13 << 11) | (7 << 5) | 22},
      {local_time(2200, 1, 1, 0, 0, 0), (127 << 9) | (12 << 5) | 31, (23 << 11) | (59 << 5) | 29},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.t);
    const auto [date, time] = dos_date_time(c.t);
    EXPECT_EQ(date, c.date);
    EXPECT_EQ(time, c.time);
  }
}

TEST(ZipWriter, RefusesWhatTheFormatCannotHold) {
  ZipWriter z;
  EXPECT_THROW(z.add("", "x", 0), std::invalid_argument);
  // The format stores the length of a name in 16 bits, so 65535 bytes is the most it can express.
  EXPECT_THROW(z.add(std::string(70000, 'n'), "x", 0), std::length_error);
  EXPECT_EQ(z.count(), 0u);
  // After two refused members the writer must still take a good one and produce a readable archive
  // with just that one in it.
  z.add("ok.txt", "fine", 0);
  EXPECT_EQ(talvo::test::zip_members(z.finish()).size(), 1u);
}
