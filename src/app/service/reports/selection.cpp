/*
 * Words the choice of users behind a report as a display label and a file name stem, and writes
 * its filters as compact JSON. Names are decoded to code points before they are trimmed, filtered
 * and cut, so the limits count characters and a cut cannot split a UTF-8 sequence. The label and
 * the stem come from the same trimmed name but are shortened separately.
 */
#include "app/service/reports/selection.hpp"

#include "base/json_text.hpp"
#include "app/service/pdf/fonts.hpp"

#include <clocale>
#include <cwctype>
#include <locale.h>
#include <stdexcept>

namespace talvo::app::service::reports {
namespace {

// One locale object for the whole process: the C.UTF-8 character classes,
// queried with the *_l functions so no thread's own locale is touched.
locale_t utf8_ctype() {
  // Created on first use and kept for the life of the process. If creation throws, the static
  // stays uninitialised and the next call tries again.
  static const locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    if (l == static_cast<locale_t>(0)) throw std::runtime_error("the C.UTF-8 locale is not available");
    return l;
  }();
  return loc;
}

// ASCII is decided by the ranges here and the rest by the locale's alphanumeric class. Slashes are
// not kept, so "A/B" becomes "AB".
bool kept_in_stem(char32_t cp) {
  switch (cp) {
    case U'_': case U' ': case U'.': case U'-': case U'\'': case U'(': case U')':
      return true;
    default:
      return cp > 0x7f ? iswalnum_l(static_cast<wint_t>(cp), utf8_ctype()) != 0
                       : ((cp >= U'0' && cp <= U'9') || (cp >= U'a' && cp <= U'z') ||
                          (cp >= U'A' && cp <= U'Z'));
  }
}

// White space as Unicode counts it (no-break spaces included), for trimming a name.
bool is_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0d) || (cp >= 0x1c && cp <= 0x20) || cp == 0x85 || cp == 0xa0 ||
         cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200a) || cp == 0x2028 || cp == 0x2029 || cp == 0x202f ||
         cp == 0x205f || cp == 0x3000;
}

std::u32string trim_u32(std::u32string s, bool any_space) {
  auto blank = [&](char32_t c) { return any_space ? is_space(c) : c == U' '; };
  std::size_t b = 0, e = s.size();
  while (b < e && blank(s[b])) ++b;
  while (e > b && blank(s[e - 1])) --e;
  return s.substr(b, e - b);
}

std::string utf8_of(std::u32string_view s) {
  std::string out;
  for (char32_t cp : s) pdf::append_utf8(out, cp);
  return out;
}

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

std::string title_case(std::string_view s) {
  std::string out(s);
  bool in_word = false;
  for (char& c : out) {
    if (is_letter(c)) {
      // Upper and lower case ASCII letters differ in the bit 0x20 alone. Other bytes, including
      // those of UTF-8 sequences, stay as they are and end the word, so "attendance_card" becomes
      // "Attendance_Card".
      c = in_word ? static_cast<char>(c | 0x20) : static_cast<char>(c & ~0x20);
      in_word = true;
    } else {
      in_word = false;
    }
  }
  return out;
}

// Leaves out the space, which file_stem accepts but writes as an underscore.
bool is_stem_char(char32_t cp) { return cp != U' ' && kept_in_stem(cp); }

std::size_t code_points(std::string_view s) { return pdf::decode_utf8(s).size(); }

std::string file_stem(std::string_view display) {
  std::u32string kept;
  for (char32_t cp : pdf::decode_utf8(display))
    if (kept_in_stem(cp)) kept.push_back(cp);
  // Trimmed before spaces turn into underscores; otherwise outer spaces would survive as
  // underscores.
  kept = trim_u32(std::move(kept), false);
  std::u32string dots;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    // Each pair of dots becomes one underscore, so no two dots stay side by side: "a...b" gives
    // "a_.b".
    if (kept[i] == U'.' && i + 1 < kept.size() && kept[i + 1] == U'.') {
      dots.push_back(U'_');
      ++i;
    } else {
      dots.push_back(kept[i] == U' ' ? U'_' : kept[i]);
    }
  }
  if (dots.size() > 40) dots.resize(40);
  return utf8_of(dots);
}

std::pair<std::string, std::string> _user_selection_label(
    const std::vector<nlohmann::ordered_json>& users_list,
    const std::optional<std::vector<std::int64_t>>& user_ids, bool dept_given, bool device_given) {
  const bool users_given = user_ids && !user_ids->empty();
  // The front record is taken without comparing its id, so the caller must pass a list that starts
  // with the selected user. One id with an empty list falls through to "Multiple users".
  if (users_given && user_ids->size() == 1 && !users_list.empty()) {
    const auto& u = users_list.front();
    auto text_of = [&](const char* key) -> std::string {
      const auto it = u.find(key);
      if (it == u.end() || it->is_null()) return "";
      if (it->is_string()) return pdf::repair_utf8(it->get_ref<const std::string&>());
      return it->dump();
    };
    const std::string name = text_of("name");
    const std::u32string display =
        trim_u32(pdf::decode_utf8(name.empty() ? text_of("pin") : name), true);
    // A name of 45 characters is cut to 39 plus the ellipsis, which makes 40.
    std::string label = display.size() <= 40 ? utf8_of(display)
                                             : utf8_of(display.substr(0, 39)) + "\u2026";
    // The stem starts from the full name, so the ellipsis of a shortened label plays no part:
    // "Front Desk" gives "Front_Desk_report".
    return {std::move(label), file_stem(utf8_of(display)) + "_report"};
  }
  if (users_given || dept_given || device_given) return {"Multiple users", "multi-user_report"};
  return {"All users", "all-user_report"};
}

std::string filters_json(const nlohmann::ordered_json& filters) {
  nlohmann::ordered_json copy = filters;
  // Erasing by key throws on a value that is not an object, hence the test. The caller's filters
  // keep their `file_path`, as this works on a copy.
  if (copy.is_object()) copy.erase("file_path");
  return base::compact_ascii_json(copy);
}

}  // namespace talvo::app::service::reports
