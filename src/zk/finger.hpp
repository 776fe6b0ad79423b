#pragma once
// One fingerprint template of one user, the template table walk, and the
// payloads of the template commands and the buffered user/template upload.

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "zk/codec.hpp"
#include "zk/user.hpp"

namespace talvo::zk {

class Finger {
public:
    int uid;            // the owner's slot (unsigned 16-bit on the wire)
    int fid;            // finger index (signed 8-bit on the wire)
    int valid;          // validity byte as the terminal gives it
    Bytes template_;    // the template bytes
    std::size_t size;   // number of template bytes
    std::string mark;   // short hex abbreviation for the text form

    Finger(int uid, int fid, int valid, Bytes template_bytes);

    // Table entry: 16-bit length (size + 6), uid, fid, valid, template.
    // std::invalid_argument when a value does not fit.
    Bytes repack() const;
    // Bare template: 16-bit size, template.
    Bytes repack_only() const;

    // {"size", "uid", "fid", "valid", "template" (lowercase hex)} in that order.
    nlohmann::ordered_json json_pack() const;
    // From uid, fid, valid (integers or decimal text) and template (hex, either
    // case); size is computed again. std::invalid_argument when unusable.
    static Finger json_unpack(const nlohmann::json& map);

    // "<Finger> [uid:  1, fid:0, size:   4 v:1 t:b'01020304...01020304']"
    std::string str() const;
    // As str(), with the whole template in hex in place of the mark.
    std::string dump() const;

    friend bool operator==(const Finger&, const Finger&) = default;
};

std::ostream& operator<<(std::ostream& os, const Finger& f);

// Walks the template table of a bulk read: a signed 32-bit byte total, then
// entries of (length, uid, fid, valid, template) until the total is used up.
// Fewer than 4 bytes give no templates. A malformed table (an entry shorter
// than its head, a length under 6, an entry running past the data, data that
// ends before the total) fails with DecodeError; no partial list.
std::vector<Finger> decode_template_table(ByteView data, std::ostream* verbose = nullptr);

// Payload of CMD_GET_USERTEMP and CMD_DELETE_USERTEMP: slot (unsigned
// 16-bit, so slots above 32767 are reachable) and finger index (signed 8-bit).
Bytes template_slot_request(int uid, int temp_id);
// Payload of CMD_DEL_USER_TEMP: the PIN in UTF-8 in 24 bytes (cut between
// characters), then the finger index (0 to 255).
Bytes template_user_id_request(std::string_view user_id, int temp_id);
// The template that a single-template read brought: its last byte dropped,
// then six trailing zero bytes when present. Validity is always 1.
Finger finger_from_template_reply(int uid, int temp_id, ByteView data);

struct UserTemplates {
    User user;
    std::vector<Finger> fingers;
};

// The buffer that CMD_SAVE_USERTEMPS stores: three 32-bit lengths, the user
// entries (29 bytes each when `user_packet_size` is 28, else 73), one 8-byte
// index entry per template and the bare templates. Built whole before any
// byte is sent; std::invalid_argument when a value does not fit.
Bytes pack_user_templates(const std::vector<UserTemplates>& list, double user_packet_size);

// Payload of CMD_SAVE_USERTEMPS.
Bytes save_usertemplates_request();

}  // namespace talvo::zk
