/*
 * Reads spreadsheet documents with independent programs, so that tests compare against what other
 * software sees in them. Each reader writes the bytes to a TempDoc, runs a child through run_tool
 * and turns its result into C++ values; the Python scripts print JSON for that, while soffice
 * leaves a CSV file. The TempDoc has to outlive the child and the reading of its files, because
 * its destructor deletes the folder.
 */
#include "support/sheet_tools.hpp"

#include "support/pdf_tools.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace talvo::test {
namespace {

namespace fs = std::filesystem;

// A private folder holding one document, removed with the object.
class TempDoc {
 public:
  TempDoc(std::string_view bytes, const std::string& name) {
    std::string tmpl = (fs::temp_directory_path() / "talvo-sheet-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so it needs a writable string, and creates
    // the folder for this user alone.
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("cannot make a temporary folder");
    dir_ = tmpl;
    path_ = dir_ / name;
    std::ofstream(path_, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  ~TempDoc() {
    std::error_code ec;
    // The error_code form does not throw on a failed removal, which would end the process if it
    // left the destructor.
    fs::remove_all(dir_, ec);
  }
  TempDoc(const TempDoc&) = delete;
  TempDoc& operator=(const TempDoc&) = delete;
  const fs::path& dir() const { return dir_; }
  const fs::path& path() const { return path_; }

 private:
  fs::path dir_, path_;
};

std::string package_of(const std::string& module) {
  // csv and json belong to Python's standard library; for others the name is built, as in
  // python3-openpyxl.
  return module == "csv" || module == "json" ? "python3" : "python3-" + module;
}

ToolResult run_python(const std::string& module, const std::string& script, const std::string& arg) {
  std::string reason;
  const auto py = python_with(module, &reason);
  if (!py) throw std::runtime_error(reason);
  ToolResult r = run_tool({*py, "-c", script, arg}, 60);
  // This also catches a time-out, which run_tool reports as exit code -1.
  if (r.exit_code != 0)
    throw std::runtime_error("python3 failed (exit " + std::to_string(r.exit_code) + "): " + r.err);
  return r;
}

// utf-8-sig drops a leading byte-order mark, which would otherwise stick to the first field.
// newline='' leaves line breaks to the csv module, so those inside quoted fields survive
// unchanged.
const char* const kReadCsv = R"PY(
import csv, json, sys
with open(sys.argv[1], newline='', encoding='utf-8-sig') as f:
    print(json.dumps(list(csv.reader(f))))
)PY";

// Describes the cells of the active sheet only. Cells covered by a merge are left out: for A1:C1
// only A1 appears. Formulas come as their text, not their result, since the workbook is loaded
// without data_only. A colour that is not given as an RGB string, such as a theme colour, becomes
// null, and default=str turns values JSON lacks, such as dates, into text.
const char* const kReadXlsx = R"PY(
import json, sys, openpyxl
wb = openpyxl.load_workbook(sys.argv[1])
ws = wb.active
def colour(c):
    if c is None: return None
    return c.rgb if isinstance(c.rgb, str) else None
def side(s):
    return [s.style, colour(s.color)] if s is not None and s.style else None
out = {"sheets": wb.sheetnames, "active": ws.title,
       "merged": sorted(str(r) for r in ws.merged_cells.ranges),
       "rows": {str(k): d.height for k, d in ws.row_dimensions.items()},
       "cols": {k: d.width for k, d in ws.column_dimensions.items()},
       "cells": {}}
for row in ws.iter_rows():
    for c in row:
        if type(c).__name__ == "MergedCell":
            continue
        out["cells"][c.coordinate] = {
            "v": c.value, "t": c.data_type,
            "font": {"name": c.font.name, "size": c.font.sz, "bold": bool(c.font.b),
                     "color": colour(c.font.color)},
            "fill": {"type": c.fill.patternType, "fg": colour(c.fill.fgColor)},
            "h": c.alignment.horizontal, "v_align": c.alignment.vertical,
            "wrap": bool(c.alignment.wrap_text),
            "border": {"left": side(c.border.left), "right": side(c.border.right),
                       "top": side(c.border.top), "bottom": side(c.border.bottom)},
            "fmt": c.number_format}
print(json.dumps(out, default=str))
)PY";

}  // namespace

std::optional<std::string> python_with(const std::string& module, std::string* reason) {
  // The distribution's python first: that is where Debian's python3-* modules live.
  for (const std::string py : {"/usr/bin/python3", "python3"}) {
    // Really importing the module proves that this interpreter can use it; another python3 may be
    // installed without it.
    const ToolResult r = run_tool({py, "-c", "import " + module}, 30);
    if (r.exit_code == 0) return py;
  }
  if (reason) *reason = "python3 with " + module + " is not installed (Debian package " + package_of(module) + ")";
  return std::nullopt;
}

std::vector<std::vector<std::string>> read_csv(std::string_view bytes) {
  TempDoc doc(bytes, "doc.csv");
  const ToolResult r = run_python("csv", kReadCsv, doc.path().string());
  return nlohmann::json::parse(r.out).get<std::vector<std::vector<std::string>>>();
}

nlohmann::json read_xlsx(std::string_view bytes) {
  // The extension matters: openpyxl refuses file names whose extension it does not support.
  TempDoc doc(bytes, "doc.xlsx");
  const ToolResult r = run_python("openpyxl", kReadXlsx, doc.path().string());
  return nlohmann::json::parse(r.out);
}

bool have_soffice(std::string* reason) {
  // `command -v` is built into the shell, hence sh; it finds the program without starting
  // LibreOffice.
  if (run_tool({"sh", "-c", "command -v soffice"}).exit_code == 0) return true;
  if (reason) *reason = "soffice is not installed (Debian package libreoffice-calc)";
  return false;
}

std::string soffice_csv(std::string_view bytes, std::string_view ext) {
  TempDoc doc(bytes, "doc." + std::string(ext));
  // A folder of its own keeps the result apart from the input: with `ext` "csv" the input is
  // itself called doc.csv, and the existence check below would find it even if nothing had been
  // converted.
  const fs::path out_dir = doc.dir() / "out";
  fs::create_directories(out_dir);
  const ToolResult r = run_tool({"soffice", "-env:UserInstallation=file://" + (doc.dir() / "profile").string(),
                                 "--headless", "--convert-to", "csv:Text - txt - csv (StarCalc):44,34,76",
                                 "--outdir", out_dir.string(), doc.path().string()},
                                180);
  const fs::path csv = out_dir / "doc.csv";
  // Exit code 0 alone is not enough; the converted file must be there as well.
  if (r.exit_code != 0 || !fs::exists(csv))
    throw std::runtime_error("soffice could not convert the document: " + r.out + r.err);
  std::ifstream in(csv, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace talvo::test
