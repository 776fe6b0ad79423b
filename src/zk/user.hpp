#pragma once
// A row of the terminal's user table, its packings, and the decoding of the
// whole table as the bulk read returns it.

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "zk/codec.hpp"

namespace talvo::zk {

class User {
public:
    int uid;                 // the terminal's slot (unsigned 16-bit on the wire)
    std::string name;
    int privilege;           // bit 0: disabled; bits 1-3: user type; 4-7 carried as they are
    std::string password;
    std::string group_id;
    std::string user_id;     // the PIN, always text
    std::int64_t card;       // unsigned 32-bit on the wire
    // Set on users read from a terminal's table: the name as the terminal
    // holds it (blanks kept, empty when it has none), while `name` is the
    // display form ("NN-<PIN>" for a user without one). Writing a user back
    // as the terminal holds it uses this.
    std::optional<std::string> raw_name;

    User(int uid, std::string name, int privilege, std::string password = {},
         std::string group_id = {}, std::string user_id = {}, std::int64_t card = 0);

    // Builds a user from the keys uid, name, privilege, password, group_id,
    // user_id and card; all must be present. Numbers given for the text keys
    // become their decimal digits; card may be a number or decimal text.
    // std::invalid_argument on a missing key or unusable value.
    static User json_unpack(const nlohmann::json& map);

    // The 29-byte and 73-byte upload entries (a leading 2, then the 28- or
    // 72-byte record). std::invalid_argument when a value does not fit.
    Bytes repack29() const;
    Bytes repack73() const;

    bool is_disabled() const { return (privilege & 1) != 0; }
    bool is_enabled() const { return !is_disabled(); }
    int usertype() const { return privilege & 14; }

    // "<User>: [uid:1, name:Ann user_id:1001]"
    std::string str() const;

    // The text encoding of names and passwords in the packings, one for the
    // whole process. Safe to set and read from any thread.
    static void set_encoding(std::string encoding);
    static std::string encoding();
};

std::ostream& operator<<(std::ostream& os, const User& u);

// The privilege a user is written with: a user type other than the four known
// ones (0, 2, 6, 14) becomes 0; the disabled bit and the upper bits are kept.
int writable_privilege(int privilege);

// The record that CMD_USER_WRQ carries: 28 bytes (the short form) or 72
// bytes (any other `record_size`). Password and name are encoded with
// `encoding`; PIN and group of the long form are always UTF-8.
// std::invalid_argument when a value does not fit its field or a number
// field of the short form is not a decimal number.
Bytes pack_user_record(const User& user, int record_size, std::string_view encoding = "UTF-8");

// The payload of CMD_DELETE_USER: the slot as unsigned 16-bit.
Bytes delete_user_request(int uid);

struct UserTable {
    std::vector<User> users;
    int record_size = 0;  // 28 or 72: the form the table was read in
    // Set when neither form fills the table exactly and it was read in the 72-byte form.
    std::string note;
};

// Decodes the user table of a bulk read (a 4-byte byte total, then the
// records). The record form is the one of 28 and 72 bytes whose size divides
// the byte total; when both do, the one whose record count is nearer the
// `users_counter` of the last size read; when neither does, the 72-byte form
// with the tail short of a record ignored (`note` says so). Fails with
// ZKErrorResponse when the table holds no record ("missing user data") or
// fewer bytes arrived than its total announces (a short read is never taken
// for the whole table).
// Text fields are decoded with `encoding`. With `verbose`, the diagnostic
// lines of the short form go there.
UserTable decode_user_table(ByteView data, std::int64_t users_counter,
                            std::string_view encoding = "UTF-8", std::ostream* verbose = nullptr);

struct NextIds {
    int next_uid = 1;
    std::string next_user_id = "1";
};

// The first user in table order whose PIN is `user_id`; null when none is.
const User* find_user_by_pin(const std::vector<User>& users, std::string_view user_id);

// The slot after the highest one in use, and the first PIN from that number
// on that no user has.
NextIds next_ids(const std::vector<User>& users);

}  // namespace talvo::zk
