/*
 * Reads the first rows of a workbook's active sheet as text, inflating only as much of the sheet
 * and of the shared strings as those rows need. Both read_active_sheet overloads open the ZIP
 * archive and hand it to read_workbook, which follows relationships to the workbook part and the
 * active sheet and collects raw cells. Shared strings are read after the rows, because only then
 * is the highest index known. Cutter finds where inflating may stop and closes the open elements,
 * so the shortened text still parses. Broken input and exceeded limits end in an XlsxError.
 */
#include "app/service/delivery/xlsx_reader.hpp"

#include "base/text.hpp"

#include <pugixml.hpp>
#include <zip.h>

#include <cctype>
#include <charconv>
#include <cmath>
#include <map>
#include <memory>
#include <set>

namespace talvo::app::service::delivery {

namespace {

// Elements nest no deeper than this in any part of a workbook this reader takes.
constexpr std::size_t kMaxDepth = 256;
// One read step; the cutter runs after each, so inflating goes at most one step past the cut
// point.
constexpr std::size_t kChunk = 64u << 10;

// "x:row" and "row" both give "row", so a workbook may use any namespace prefix.
std::string_view local_name(std::string_view qname) {
  const std::size_t colon = qname.find(':');
  return colon == std::string_view::npos ? qname : qname.substr(colon + 1);
}

// ---- the archive --------------------------------------------------------------------------

struct ArchiveCloser {
  // The archive is only read, so it is discarded rather than closed with its changes written.
  void operator()(zip_t* z) const { zip_discard(z); }
};
using Archive = std::unique_ptr<zip_t, ArchiveCloser>;

// Closes the member on every way out of read_part, including its exceptions.
struct MemberCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// Takes over `src` and finishes `err`, whatever the outcome. On success the archive owns the
// source; on failure libzip leaves it with the caller, so it is freed here. The error text is
// copied before zip_error_fini, which may release it.
Archive open_source(zip_source_t* src, zip_error_t& err) {
  zip_t* z = zip_open_from_source(src, ZIP_RDONLY, &err);
  if (!z) {
    zip_source_free(src);
    std::string why = zip_error_strerror(&err);
    zip_error_fini(&err);
    throw XlsxError("not a workbook (" + why + ")");
  }
  zip_error_fini(&err);
  return Archive(z);
}

Archive open_archive(std::string_view bytes) {
  zip_error_t err;
  zip_error_init(&err);
  // The 0 tells libzip not to free the bytes. It reads from them directly, so they must stay valid
  // as long as the archive is open.
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
  if (!src) {
    std::string why = zip_error_strerror(&err);
    zip_error_fini(&err);
    throw XlsxError("cannot read the workbook (" + why + ")");
  }
  return open_source(src, err);
}

Archive open_archive(const std::filesystem::path& path) {
  zip_error_t err;
  zip_error_init(&err);
  // Start 0 and length -1 cover the whole file.
  zip_source_t* src = zip_source_file_create(path.c_str(), 0, -1, &err);
  if (!src) {
    std::string why = zip_error_strerror(&err);
    zip_error_fini(&err);
    throw XlsxError("cannot open the workbook (" + why + ")");
  }
  return open_source(src, err);
}

// Ignores case just as read_part does when it opens a member, so a name found here also opens
// there.
bool has_member(zip_t* z, const std::string& name) { return zip_name_locate(z, name.c_str(), ZIP_FL_NOCASE) >= 0; }

// Finds where a part's text may end once enough of it is in: after the `count_limit`-th
// element named `count_name` has closed, or after the element named `stop_name` has closed
// (local names). Keeps the open elements, so that the text cut there can be closed again, and
// refuses document type declarations and nesting past kMaxDepth.
class Cutter {
 public:
  // With both names empty no cut point is ever found and the part is read to its end, yet
  // declarations and deep nesting are still refused. The names are kept as views and must outlive
  // the cutter.
  Cutter(std::string_view count_name, std::size_t count_limit, std::string_view stop_name)
      : count_name_(count_name), count_limit_(count_limit), stop_name_(stop_name) {}

  // Scans what is new in `text`; true once the cut point is known (cut()).
  bool scan(const std::string& text, bool at_end) {
    // pos_ marks where scanning resumes. Markup that is not complete yet is looked at again from
    // its "<" when more text has arrived.
    while (!cut_) {
      const std::size_t lt = text.find('<', pos_);
      if (lt == std::string::npos) {
        pos_ = text.size();
        return false;
      }
      const std::string_view rest(text.data() + lt, text.size() - lt);
      // Nine is the length of "<![CDATA[", the longest opening tested below. A chunk ending in
      // "<![CD" would otherwise fall through to the "<!" case and be refused as a declaration.
      if (!at_end && rest.size() < 9) {  // not yet enough to tell the kind of markup
        pos_ = lt;
        return false;
      }
      std::size_t end = std::string::npos;
      if (rest.starts_with("<!--")) {
        end = skip_to(text, lt + 4, "-->");
      } else if (rest.starts_with("<![CDATA[")) {
        end = skip_to(text, lt + 9, "]]>");
      } else if (rest.starts_with("<?")) {
        end = skip_to(text, lt + 2, "?>");
      } else if (rest.starts_with("<!")) {
        // Comments and CDATA sections also begin with "<!", so they have to be tested before this
        // case.
        throw XlsxError("a document type declaration is not allowed");
      } else {
        end = tag_end(text, lt + 1);
        // A tag is taken only when complete, so a tag split between two chunks is still counted
        // once.
        if (end != std::string::npos) take_tag(std::string_view(text.data() + lt, end - lt), end);
      }
      if (end == std::string::npos) {  // the markup goes on past what is in
        // At the end of the member no more text can complete the markup; it stays in the text for
        // the parser to judge.
        pos_ = at_end ? text.size() : lt;
        return false;
      }
      pos_ = end;
    }
    return true;
  }

  // Valid only after scan() has returned true; before that there is no value to read.
  std::size_t cut() const { return *cut_; }
  // The end tags that close what is still open, innermost first.
  std::string closers() const {
    // A sheet cut after a row, with worksheet and sheetData still open, gets
    // "</sheetData></worksheet>".
    std::string out;
    for (auto it = open_.rbegin(); it != open_.rend(); ++it) out += "</" + *it + ">";
    return out;
  }

 private:
  // Gives the position just after the terminator, or npos while it has not arrived.
  static std::size_t skip_to(const std::string& text, std::size_t from, std::string_view end) {
    const std::size_t at = text.find(end, from);
    return at == std::string::npos ? at : at + end.size();
  }

  // The position after the '>' that ends the tag begun before `from`, quotes respected.
  static std::size_t tag_end(const std::string& text, std::size_t from) {
    // Holds the quote character while inside an attribute value, so the ">" in a="x>y" does not
    // end the tag.
    char quote = 0;
    for (std::size_t i = from; i < text.size(); ++i) {
      const char c = text[i];
      if (quote) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '>') {
        return i + 1;
      }
    }
    return std::string::npos;
  }

  // Called for end tags and for empty elements, so <row/> counts as a row just like
  // <row>...</row>.
  void count(std::string_view name, std::size_t end) {
    if (!count_name_.empty() && local_name(name) == count_name_ && ++counted_ >= count_limit_) cut_ = end;
  }

  // `tag` runs from "<" through ">", and `end` is the position after it in the whole text, which
  // becomes the cut point.
  void take_tag(std::string_view tag, std::size_t end) {
    const bool closing = tag.size() > 1 && tag[1] == '/';
    std::size_t i = closing ? 2 : 1;
    std::size_t j = i;
    while (j < tag.size() && !std::isspace(static_cast<unsigned char>(tag[j])) && tag[j] != '/' && tag[j] != '>') ++j;
    const std::string_view name = tag.substr(i, j - i);
    if (closing) {
      // The element leaves the stack before it is counted, so a cut made here does not close it a
      // second time. Names are not compared; a mismatched end tag is left to the parser.
      if (!open_.empty()) open_.pop_back();
      count(name, end);
      // Stops a sheet with fewer rows than asked for at its </sheetData>, so the parts after it
      // need not be inflated.
      if (!stop_name_.empty() && local_name(name) == stop_name_) cut_ = end;
      return;
    }
    // In <c r="A1"/> the last character but one is "/". Such an element is never open, so it must
    // not go on the stack.
    const bool empty = tag.size() >= 2 && tag[tag.size() - 2] == '/';
    if (empty) {
      count(name, end);
      return;
    }
    // Bounds the stack, and with it the depth of the tree the parser later builds from this text.
    if (open_.size() >= kMaxDepth) throw XlsxError("elements nest too deeply");
    open_.emplace_back(name);
  }

  std::string_view count_name_;
  std::size_t count_limit_;
  std::string_view stop_name_;
  std::vector<std::string> open_;
  std::size_t pos_ = 0;
  std::size_t counted_ = 0;
  std::optional<std::size_t> cut_;
};

// The text of a member, inflated piece by piece and no further than `cutter` needs it, closed
// again where it was cut; at most `limit` inflated bytes.
std::string read_part(zip_t* z, const std::string& name, Cutter cutter, std::uint64_t limit) {
  std::unique_ptr<zip_file_t, MemberCloser> f(zip_fopen(z, name.c_str(), ZIP_FL_NOCASE));
  if (!f) throw XlsxError(name + " cannot be read (" + zip_strerror(z) + ")");
  std::string text;
  bool at_end = false;
  while (!at_end) {
    const std::size_t before = text.size();
    text.resize(before + kChunk);
    const zip_int64_t got = zip_fread(f.get(), text.data() + before, kChunk);
    if (got < 0) throw XlsxError(name + " cannot be read (" + zip_file_strerror(f.get()) + ")");
    text.resize(before + static_cast<std::size_t>(got));
    // A read of 0 bytes marks the end. The scan still runs once more with at_end set, to settle a
    // short tail it had held back.
    at_end = got == 0;
    // The limit applies to the cut point, not to what the last chunk brought along: with a limit
    // of 100000, a cut at 90000 is accepted though 131072 bytes may be in. A cut past the limit
    // falls through to the size check and is refused.
    if (cutter.scan(text, at_end) && cutter.cut() <= limit) {
      text.resize(cutter.cut());
      text += cutter.closers();
      break;
    }
    // Checked after each chunk, so a member that inflates enormously is stopped at most one chunk
    // past the limit.
    if (text.size() > limit) throw XlsxError(name + " is larger than " + std::to_string(limit) + " bytes");
  }
  return text;
}

// Parses in place: the document's strings point into `text`, which the parser also modifies. The
// caller must keep `text` alive and unchanged as long as it uses the document. parse_ws_pcdata
// keeps text made only of spaces, which a cell may really hold.
pugi::xml_document parse_part(const std::string& name, std::string& text) {
  pugi::xml_document doc;
  const auto r = doc.load_buffer_inplace(text.data(), text.size(), pugi::parse_default | pugi::parse_ws_pcdata,
                                         pugi::encoding_auto);
  if (!r) throw XlsxError(name + " is not well-formed XML (" + r.description() + ")");
  return doc;
}

// Gives an empty node when nothing matches. pugixml accepts calls on empty nodes, so lookups can
// be chained without a test at each step.
pugi::xml_node child(pugi::xml_node parent, std::string_view local) {
  for (pugi::xml_node n = parent.first_child(); n; n = n.next_sibling()) {
    if (n.type() == pugi::node_element && local_name(n.name()) == local) return n;
  }
  return {};
}

// The value of the attribute named `local`; with `prefixed`, only one that has a prefix
// (r:id, as opposed to a plain id).
std::optional<std::string> attribute(pugi::xml_node n, std::string_view local, bool prefixed = false) {
  for (pugi::xml_attribute a = n.first_attribute(); a; a = a.next_attribute()) {
    const std::string_view name = a.name();
    if (local_name(name) != local) continue;
    if (prefixed && name.find(':') == std::string_view::npos) continue;
    // Keeps a prefixed attribute from answering a plain lookup, so r:id is never taken for id.
    if (!prefixed && name.find(':') != std::string_view::npos) continue;
    return std::string(a.value());
  }
  return std::nullopt;
}

// The character data directly inside an element.
std::string text_of(pugi::xml_node n) {
  // A CDATA section splits the text into several nodes, which are joined in document order.
  std::string out;
  for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) out += c.value();
  }
  return out;
}

// The text of a string item (<si> or <is>): its own <t> and the <t> of its runs; phonetic
// guides are not part of it.
std::string string_item(pugi::xml_node item) {
  std::string out;
  for (pugi::xml_node c = item.first_child(); c; c = c.next_sibling()) {
    if (c.type() != pugi::node_element) continue;
    const std::string_view name = local_name(c.name());
    if (name == "t") {
      out += text_of(c);
    } else if (name == "r") {
      // Only <t> elements directly in the item or directly in a run are reached, which is what
      // leaves out the <t> inside a phonetic guide.
      for (pugi::xml_node t = c.first_child(); t; t = t.next_sibling()) {
        if (t.type() == pugi::node_element && local_name(t.name()) == "t") out += text_of(t);
      }
    }
  }
  return out;
}

// ---- parts and relationships --------------------------------------------------------------

std::string folder_of(const std::string& part) {
  // "xl/workbook.xml" gives "xl/", with the slash kept so that a name can be appended; a part at
  // the root gives "".
  const std::size_t slash = part.rfind('/');
  return slash == std::string::npos ? std::string() : part.substr(0, slash + 1);
}

// A relationship target as a member name: relative to the folder of its source part, or from
// the archive's root when it begins with "/"; "." and ".." segments resolved.
std::string resolve(const std::string& folder, const std::string& target) {
  // From folder "xl/", "worksheets/a.xml" becomes "xl/worksheets/a.xml", "../b.xml" becomes
  // "b.xml" and "/xl/c.xml" becomes "xl/c.xml".
  const std::string joined = target.starts_with("/") ? target.substr(1) : folder + target;
  std::vector<std::string> parts;
  std::size_t pos = 0;
  while (pos <= joined.size()) {
    std::size_t slash = joined.find('/', pos);
    if (slash == std::string::npos) slash = joined.size();
    const std::string seg = joined.substr(pos, slash - pos);
    if (seg == "..") {
      // At the root there is nothing left to drop, so further ".." segments have no effect.
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    pos = slash + 1;
  }
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : "/") + p;
  return out;
}

// The target is already resolved, so it can be looked up in the archive as it stands.
struct Relationship {
  std::string target;  // member name
  std::string type;
};

// The relationships of a part, by id; none when the part has no relationship file.
std::map<std::string, Relationship> relationships(zip_t* z, const std::string& part, const XlsxLimits& limits) {
  const std::string folder = folder_of(part);
  // "xl/workbook.xml" gives "xl/_rels/workbook.xml.rels"; the empty part name, which stands for
  // the package itself, gives "_rels/.rels".
  const std::string rels = folder + "_rels/" + part.substr(folder.size()) + ".rels";
  std::map<std::string, Relationship> out;
  if (!has_member(z, rels)) return out;
  std::string text = read_part(z, rels, Cutter({}, 0, {}), limits.max_member_bytes);
  const pugi::xml_document doc = parse_part(rels, text);
  for (pugi::xml_node r = doc.document_element().first_child(); r; r = r.next_sibling()) {
    if (r.type() != pugi::node_element || local_name(r.name()) != "Relationship") continue;
    // An external target lies outside the archive and names no member.
    if (attribute(r, "TargetMode").value_or("") == "External") continue;
    const auto id = attribute(r, "Id");
    const auto target = attribute(r, "Target");
    if (!id || !target) continue;
    // An id that occurs twice keeps its last relationship.
    out[*id] = Relationship{resolve(folder, *target), attribute(r, "Type").value_or("")};
  }
  return out;
}

// Compares only what follows the last "/" of the type, so the same kind is recognised under
// different schema bases.
bool type_is(const Relationship& r, std::string_view kind) {
  const std::size_t slash = r.type.rfind('/');
  return (slash == std::string::npos ? std::string_view(r.type) : std::string_view(r.type).substr(slash + 1)) == kind;
}

// ---- cells ------------------------------------------------------------------------------

// "B12" as (column, row), both from 1; a row of 0 when the reference has none.
std::pair<std::size_t, std::size_t> read_reference(std::string_view ref, std::size_t max_columns) {
  std::size_t i = 0, col = 0;
  while (i < ref.size() && std::isalpha(static_cast<unsigned char>(ref[i]))) {
    // Letters are digits of base 26 that run from 1 to 26: "AB" is 1 * 26 + 2 = 28. Checking the
    // limit after each letter keeps a long run of letters from overflowing.
    col = col * 26 + static_cast<std::size_t>(std::toupper(static_cast<unsigned char>(ref[i])) - 'A' + 1);
    if (col > max_columns) throw XlsxError("cell reference " + std::string(ref) + " lies past the last column");
    ++i;
  }
  std::size_t row = 0;
  for (std::size_t j = i; j < ref.size(); ++j) {
    // The row is tested before it is multiplied, so it stays below about a billion however many
    // digits follow.
    if (!std::isdigit(static_cast<unsigned char>(ref[j])) || row > 100000000) {
      throw XlsxError("cell reference " + std::string(ref) + " cannot be read");
    }
    row = row * 10 + static_cast<std::size_t>(ref[j] - '0');
  }
  // Callers use column - 1 as an index, so a reference such as "12" must not pass as column 0.
  if (col == 0) throw XlsxError("cell reference " + std::string(ref) + " names no column");
  return {col, row};
}

// Accepts digits only, with space around them: " 3 " gives 3, while "+3", "3.0" and blank text
// give nothing. At most 12 digits keep the value far from overflowing 64 bits, so a caller may add
// 1 to it.
std::optional<std::size_t> whole(std::string_view text) {
  text = base::trim(text);
  if (text.empty() || text.size() > 12) return std::nullopt;
  std::size_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::size_t>(c - '0');
  }
  return v;
}

// A cell as read from the sheet, before shared strings are looked up.
struct RawCell {
  enum Kind { text, number, boolean, shared } kind = text;
  std::string value;
  std::size_t index = 0;  // shared: the string's position
};

// Gives nothing for a cell without a value; its place in the row stays blank, but the caller has
// already counted its column in the width. A cell without a type is a number.
std::optional<RawCell> read_cell(pugi::xml_node c) {
  const std::string type = attribute(c, "t").value_or("n");
  if (type == "inlineStr") {
    const pugi::xml_node is = child(c, "is");
    if (!is) return std::nullopt;
    return RawCell{RawCell::text, string_item(is), 0};
  }
  const pugi::xml_node v = child(c, "v");
  if (!v) return std::nullopt;
  std::string value = text_of(v);
  if (type == "s") {
    const auto index = whole(value);
    if (!index) throw XlsxError("shared string index '" + value + "' cannot be read");
    return RawCell{RawCell::shared, {}, *index};
  }
  if (type == "b") {
    // finish_cell takes everything but "0" and "false" as true, so a blank value must be dropped
    // here or it would show as "True".
    if (base::trim(value).empty()) return std::nullopt;
    return RawCell{RawCell::boolean, std::move(value), 0};
  }
  // These are kept as the file stores them. Every type not named in this function falls through
  // and is read as a number.
  if (type == "str" || type == "e" || type == "d") return RawCell{RawCell::text, std::move(value), 0};
  // A blank number counts as no value; finish_cell would refuse it and fail the whole sheet.
  if (base::trim(value).empty()) return std::nullopt;
  return RawCell{RawCell::number, std::move(value), 0};
}

// The text cut to at most `max` bytes, never inside a UTF-8 sequence.
std::string cut(std::string text, std::size_t max) {
  if (text.size() <= max) return text;
  // text[end] is the first byte to be dropped. While it continues a sequence, the cut moves back
  // to that sequence's start: "aé" has 3 bytes, and cut to 2 it becomes "a".
  std::size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return text;
}

// What one cell costs a preview reply besides its text (quotes and a comma).
constexpr std::uint64_t kCellOverhead = 3;

[[noreturn]] void too_large(const XlsxLimits& limits) {
  throw XlsxError("the first rows hold more than " + std::to_string(limits.max_total_bytes >> 10) +
                  " KiB of text, more than a preview shows");
}

// Turns a raw cell into shown text. The second member of the result is true for empty text,
// "False" and "0". `strings` must already hold each shared string the rows name.
CellValue finish_cell(const RawCell& raw, const std::map<std::size_t, std::string>& strings) {
  switch (raw.kind) {
    case RawCell::shared: {
      const auto it = strings.find(raw.index);
      // An index past the end of the table was never entered in the map, so it is reported here
      // rather than shown as blank.
      if (it == strings.end()) throw XlsxError("shared string " + std::to_string(raw.index) + " does not exist");
      return {it->second, it->second.empty()};
    }
    case RawCell::boolean: {
      const bool on = base::trim(raw.value) != "0" && base::trim(raw.value) != "false";
      return {on ? "True" : "False", !on};
    }
    case RawCell::number: {
      const auto plain = plain_number(raw.value);
      if (!plain) throw XlsxError("number cell holds '" + raw.value + "'");
      return {*plain, *plain == "0"};
    }
    case RawCell::text:
      break;
  }
  return {raw.value, raw.value.empty()};
}

SheetRows read_workbook(zip_t* z, const XlsxLimits& limits) {
  // With no rows asked for, no part is read or checked.
  if (limits.max_rows == 0) return {};
  // The workbook part, from the package relationships.
  std::string workbook = "xl/workbook.xml";
  // The usual name above stands when the package has no relationship file or names no part of this
  // type.
  for (const auto& [id, rel] : relationships(z, "", limits)) {
    if (type_is(rel, "officeDocument")) workbook = rel.target;
  }
  if (!has_member(z, workbook)) throw XlsxError("not a workbook (" + workbook + " is missing)");
  std::string book_text = read_part(z, workbook, Cutter({}, 0, {}), limits.max_member_bytes);
  const pugi::xml_document book = parse_part(workbook, book_text);
  const pugi::xml_node root = book.document_element();

  std::vector<std::string> sheet_ids;
  for (pugi::xml_node s = child(root, "sheets").first_child(); s; s = s.next_sibling()) {
    if (s.type() == pugi::node_element && local_name(s.name()) == "sheet") {
      // A sheet without a relationship id keeps its place as an empty entry, because the active
      // tab is a position in this list. Leaving it out would shift the sheets after it.
      sheet_ids.push_back(attribute(s, "id", true).value_or(""));
    }
  }
  if (sheet_ids.empty()) throw XlsxError("the workbook has no sheet");
  // Positions count from 0, and the first sheet is active when the workbook does not say.
  std::size_t active = 0;
  if (const pugi::xml_node view = child(child(root, "bookViews"), "workbookView")) {
    if (const auto tab = attribute(view, "activeTab")) {
      const auto n = whole(*tab);
      if (!n) throw XlsxError("the active sheet '" + *tab + "' cannot be read");
      active = *n;
    }
  }
  if (active >= sheet_ids.size()) throw XlsxError("the active sheet " + std::to_string(active) + " does not exist");

  const auto rels = relationships(z, workbook, limits);
  const auto sheet_rel = rels.find(sheet_ids[active]);
  if (sheet_rel == rels.end()) throw XlsxError("the active sheet has no part");
  // The active tab can be another kind of sheet, such as a chart sheet, which has no rows to read.
  if (!type_is(sheet_rel->second, "worksheet")) throw XlsxError("the active sheet is not a worksheet");
  const std::string sheet_part = sheet_rel->second.target;
  if (!has_member(z, sheet_part)) throw XlsxError(sheet_part + " is missing");

  // The sheet, as far as the rows asked for.
  std::string sheet_text = read_part(z, sheet_part, Cutter("row", limits.max_rows, "sheetData"), limits.max_member_bytes);
  const pugi::xml_document sheet = parse_part(sheet_part, sheet_text);
  std::vector<std::vector<std::pair<std::size_t, RawCell>>> grid;
  std::size_t width = 0;
  std::set<std::size_t> wanted;  // shared strings the rows name
  std::size_t row_no = 0;
  for (pugi::xml_node r = child(sheet.document_element(), "sheetData").first_child(); r; r = r.next_sibling()) {
    if (r.type() != pugi::node_element || local_name(r.name()) != "row") continue;
    if (const auto n = attribute(r, "r")) {
      // A stated number also sets the count for rows that follow without one: after row 5 comes
      // row 6. Zero is refused because row_no - 1 is used as an index below.
      const auto v = whole(*n);
      if (!v || *v == 0) throw XlsxError("row number '" + *n + "' cannot be read");
      row_no = *v;
    } else {
      ++row_no;
    }
    // Must come before the resize, so that a single row with a huge number cannot make the grid
    // grow past max_rows.
    if (row_no > limits.max_rows) break;
    // Rows the sheet leaves out become empty ones: a sheet with only rows 1 and 4 gives four rows.
    if (grid.size() < row_no) grid.resize(row_no);
    auto& cells = grid[row_no - 1];
    std::size_t col = 0;
    for (pugi::xml_node c = r.first_child(); c; c = c.next_sibling()) {
      if (c.type() != pugi::node_element || local_name(c.name()) != "c") continue;
      if (const auto ref = attribute(c, "r")) {
        // Only the column is taken; the row element decides the row. read_reference ensures a
        // column from 1 to max_columns, and a following cell without a reference takes the next
        // column.
        col = read_reference(*ref, limits.max_columns).first;
      } else if (++col > limits.max_columns) {
        throw XlsxError("a row runs past the last column");
      }
      // Cells without a value widen the sheet too, since this comes before read_cell.
      width = std::max(width, col);
      // Checks the area laid out so far before the cell is stored: row 100 with 26 columns costs
      // 100 * 26 * 3 = 7800 bytes. One far-off cell is thus refused before its empty neighbours
      // take up memory.
      if (static_cast<std::uint64_t>(row_no) * width * kCellOverhead > limits.max_total_bytes) too_large(limits);
      if (auto cell = read_cell(c)) {
        if (cell->kind == RawCell::shared) wanted.insert(cell->index);
        cells.emplace_back(col, std::move(*cell));
      }
    }
  }

  // The shared strings, as far as the rows need them.
  std::map<std::size_t, std::string> strings;
  // A sheet whose rows name no shared string is read even if the workbook has no part for them.
  if (!wanted.empty()) {
    std::string sst_part;
    for (const auto& [id, rel] : rels) {
      if (type_is(rel, "sharedStrings")) sst_part = rel.target;
    }
    if (sst_part.empty() || !has_member(z, sst_part)) throw XlsxError("the workbook has no shared strings");
    // Indexes count from 0, so with 2 and 7 wanted the table is read through its eighth item and
    // no further.
    const std::size_t needed = *wanted.rbegin() + 1;
    std::string sst_text = read_part(z, sst_part, Cutter("si", needed, "sst"), limits.max_member_bytes);
    const pugi::xml_document sst = parse_part(sst_part, sst_text);
    std::size_t index = 0;
    for (pugi::xml_node si = sst.document_element().first_child(); si && index < needed; si = si.next_sibling()) {
      if (si.type() != pugi::node_element || local_name(si.name()) != "si") continue;
      // Only strings that are named get stored, already cut, so a long table adds little to
      // memory. The index advances for each item, stored or not, to keep positions right.
      if (wanted.count(index)) strings[index] = cut(string_item(si), limits.max_cell_bytes);
      ++index;
    }
  }

  // Every cell counts, the empty ones too, before any row is laid out.
  std::uint64_t cost = static_cast<std::uint64_t>(grid.size()) * width * kCellOverhead;
  // Needed besides the check in the loop, which used the number of the row at hand: when rows are
  // out of order, the grid can be taller than that number.
  if (cost > limits.max_total_bytes) too_large(limits);
  SheetRows out(grid.size());
  for (std::size_t i = 0; i < grid.size(); ++i) {
    // Each row gets the full width, and cells that were not read keep their default value.
    out[i].resize(width);
    for (const auto& [col, raw] : grid[i]) {
      CellValue value = finish_cell(raw, strings);
      value.text = cut(std::move(value.text), limits.max_cell_bytes);
      // Counted after the cut, so only text that is returned counts; a shared string used by ten
      // cells counts ten times.
      cost += value.text.size();
      if (cost > limits.max_total_bytes) too_large(limits);
      // Columns count from 1. If a column occurs twice in a row, the later cell replaces the
      // earlier one.
      out[i][col - 1] = std::move(value);
    }
  }
  return out;
}

}  // namespace

// Works in two stages: whole numbers are handled as text, the rest go through a double and come
// back without an exponent. Gives nothing for text that is not a number.
std::optional<std::string> plain_number(std::string_view stored) {
  std::string_view s = base::trim(stored);
  if (s.empty()) return std::nullopt;
  // A whole number written as such is kept exactly, however long.
  {
    // Skips one sign. A sign alone fails the i < s.size() test below and is refused further on.
    std::size_t i = s[0] == '+' || s[0] == '-' ? 1 : 0;
    const bool negative = s[0] == '-';
    if (i < s.size() && s.find_first_not_of("0123456789", i) == std::string_view::npos) {
      while (i + 1 < s.size() && s[i] == '0') ++i;
      // All zeros but the last digit are gone by now: "007" gives "7" and "+12" gives "12". Digits
      // are never converted, so a long identifier is not rounded as a double would be.
      const std::string_view digits = s.substr(i);
      // Catches "-0" and "000" too, so zero has a single form, which finish_cell compares against.
      if (digits == "0") return std::string("0");
      std::string whole(negative ? "-" : "");
      whole += digits;
      return whole;
    }
  }
  // from_chars accepts a leading minus but no plus, so a plus is taken off first.
  std::string_view body = s[0] == '+' ? s.substr(1) : s;
  if (body.empty() || body[0] == '+') return std::nullopt;
  double d = 0;
  const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), d, std::chars_format::general);
  // Refuses text left over after the number, as in "1.5x", and values outside the range of a
  // double, such as "1e999".
  if (ec != std::errc{} || end != body.data() + body.size()) return std::nullopt;
  // from_chars also reads the words for these two, so they get fixed spellings here.
  if (std::isnan(d)) return std::string("nan");
  if (std::isinf(d)) return std::string(d < 0 ? "-inf" : "inf");
  // Brings "0.0" and "-0.0" to the same "0" as whole zeros.
  if (d == 0) return std::string("0");
  char buf[512];
  // Writes the shortest digits that read back as the same double: "1.5E3" becomes "1500" and
  // "1E-7" becomes "0.0000001". A finite double needs fewer than 400 characters in this form, so
  // the buffer suffices.
  const auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  if (res.ec != std::errc{}) return std::nullopt;
  return std::string(buf, res.ptr);
}

// `bytes` must stay valid until the call returns, as the archive reads straight from it.
SheetRows read_active_sheet(std::string_view bytes, const XlsxLimits& limits) {
  Archive z = open_archive(bytes);
  return read_workbook(z.get(), limits);
}

// Differs from the overload above only in its source. In both, the archive is released when `z`
// goes out of scope, also when reading throws.
SheetRows read_active_sheet(const std::filesystem::path& path, const XlsxLimits& limits) {
  Archive z = open_archive(path);
  return read_workbook(z.get(), limits);
}

}  // namespace talvo::app::service::delivery
