// The route tables of docs/api.md as the doc tests read them: one row per route, with the
// members its reply column names.
#pragma once

#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace talvo::test::api_doc {

// One line of a table: "METHOD path" with its role, its reply column and the section it stands in.
struct DocRoute {
  std::string key;
  std::string method, path, role, reply, section;
};

inline std::string trim(const std::string& s) {
  const auto a = s.find_first_not_of(" \t");
  if (a == std::string::npos) return {};
  return s.substr(a, s.find_last_not_of(" \t") - a + 1);
}

inline std::string unquote(std::string s) {
  s = trim(s);
  if (s.size() >= 2 && s.front() == '`' && s.back() == '`') s = s.substr(1, s.size() - 2);
  return s;
}

// The file a "## ..." heading names first in backticks ("" when none).
inline std::string section_file(const std::string& heading) {
  const auto a = heading.find('`');
  if (a == std::string::npos) return {};
  const auto b = heading.find('`', a + 1);
  return b == std::string::npos ? std::string() : heading.substr(a + 1, b - a - 1);
}

inline std::vector<DocRoute> doc_routes(const std::string& text) {
  static const std::set<std::string> methods = {"GET", "POST", "PUT", "PATCH", "DELETE", "WS"};
  std::vector<DocRoute> out;
  std::istringstream in(text);
  std::string section;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("## ", 0) == 0) section = section_file(line);
    if (line.rfind("| ", 0) != 0) continue;
    std::vector<std::string> cells;
    std::istringstream row(line.substr(1));
    for (std::string cell; std::getline(row, cell, '|');) cells.push_back(trim(cell));
    if (cells.size() < 5 || !methods.count(cells[0])) continue;
    DocRoute r;
    r.method = cells[0];
    r.path = unquote(cells[1]);
    r.role = cells[2];
    r.reply = cells[4];
    r.section = section;
    r.key = r.method + " " + r.path;
    out.push_back(r);
  }
  return out;
}

// What a reply column says of a success reply. The members are the names in backticks outside
// parentheses (a name in parentheses is a member of the one before it), up to the first ";"
// outside parentheses (what follows describes another case); the names in parentheses are
// members somewhere inside the reply. "list of" first: the reply is a
// list and the members are those of each entry. "..." anywhere before the ";": more members
// than the named ones.
struct ReplyColumn {
  std::vector<std::string> members;
  std::vector<std::string> inner;  // the names in parentheses: members of members
  bool list = false;
  bool partial = false;
};

inline bool member_name(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

inline ReplyColumn reply_column(const std::string& text) {
  ReplyColumn out;
  out.list = text.rfind("list of", 0) == 0;
  int depth = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '`') {
      const auto end = text.find('`', i + 1);
      if (end == std::string::npos) break;
      const std::string name = text.substr(i + 1, end - i - 1);
      if (member_name(name)) (depth == 0 ? out.members : out.inner).push_back(name);
      i = end;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')') {
      --depth;
    } else if (c == ';' && depth == 0) {
      break;
    } else if (text.compare(i, 3, "...") == 0) {
      out.partial = true;
    }
  }
  return out;
}

}  // namespace talvo::test::api_doc
