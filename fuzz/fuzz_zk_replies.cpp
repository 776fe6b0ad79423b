// Terminal replies outside the tables: option replies, the firmware text, the pin width, the
// free-sizes block, decimal texts and the fixed-width text fields in the encodings a terminal
// may use. Each reply gives its value or a DecodeError / ZKErrorResponse; text handed on is
// UTF-8, and a field written and read again gives back the start of its text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "zk/codec.hpp"
#include "zk/exception.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace talvo::zk;
  const ByteView in(reinterpret_cast<const char*>(data), size);

  for (bool drop : {false, true}) {
    const std::string v = option_value(in, drop);
    if (v.size() > in.size() || v.find('\0') != std::string::npos) std::abort();
    if (drop && v.find('=') != std::string::npos) std::abort();
    try {
      if (option_text(in, drop) != v || !is_valid_utf8(v)) std::abort();
    } catch (const DecodeError&) {
      if (is_valid_utf8(v)) std::abort();
    }
    if (option_int(in, drop) != parse_decimal(v).value_or(0)) std::abort();
  }
  try {
    if (!is_valid_utf8(firmware_text(in))) std::abort();
  } catch (const DecodeError&) {
  }
  try {
    const int w = pin_width_value(in);
    if (w < 1 || w > 255) std::abort();
  } catch (const DecodeError&) {
  }

  Capacity c;
  c.users = -7;
  try {
    apply_sizes(in, c);
    if (size < 80) std::abort();
    (void)describe_client(false, "127.0.0.1", 4370, 28, c);
  } catch (const ZKErrorResponse&) {
    if (size >= 80 || c.users != -7) std::abort();
  }

  if (const auto d = split_decimal(in)) {
    if (d->digits.empty()) std::abort();
    if (const auto n = parse_decimal(in); n && parse_decimal(std::to_string(*n)) != n) std::abort();
  } else if (parse_decimal(in)) {
    std::abort();
  }
  (void)strip_blanks(in);

  // Text fields: read in each encoding, then written back to a field and read again.
  const std::size_t width = size % 29 + 1;
  for (const char* enc : {"UTF-8", "utf8", "CP1252", "GB18030", "ISO-8859-1", "CP1251"}) {
    const std::string text = decode_field(in, enc);
    if (!is_valid_utf8(text) || text.find('\0') != std::string::npos) std::abort();
    const Bytes field = encode_field(text, width, enc);
    if (field.size() != width) std::abort();
    const std::string back = decode_field(field, enc);
    if (!is_valid_utf8(back)) std::abort();
    if (is_utf8_name(enc) && text.compare(0, back.size(), back) != 0) std::abort();
  }
  return 0;
}
