/*
 * Converts the terminal's user records to User objects and back, and finds free numbers for a new
 * user. decode_user_table reads a length prefix, settles on 28- or 72-byte records and passes each
 * slice to the matching decoder; the pack functions write the same two layouts and refuse numbers
 * that do not fit. The decoders keep the name as sent in raw_name, because name may be trimmed or
 * replaced for display. repack29 and repack73 take the text encoding from a process-wide value
 * behind a mutex, while the other packers and the decoders receive it as an argument.
 */
#include "zk/user.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>
#include <mutex>
#include <ostream>
#include <unordered_set>
#include <vector>

#include "zk/const.hpp"
#include "zk/exception.hpp"

namespace talvo::zk {

namespace {

std::mutex encoding_mutex;
// As a function-local static the value is created at first use, so it is ready even for a client
// built during static initialisation. Callers must hold encoding_mutex.
std::string& encoding_value() {
    static std::string value = "UTF-8";
    return value;
}

// Both bounds are allowed. Without the check the cast would silently wrap: uid 65536 would be
// written as 0.
template <class T>
T in_range(std::int64_t v, std::int64_t lo, std::int64_t hi, const char* what) {
    if (v < lo || v > hi) {
        throw std::invalid_argument(std::string(what) + " " + std::to_string(v) + " is outside " +
                                    std::to_string(lo) + " to " + std::to_string(hi));
    }
    return static_cast<T>(v);
}

std::int64_t decimal_field(const std::string& text, const char* what) {
    auto v = parse_decimal(text);
    if (!v) throw std::invalid_argument(std::string(what) + " '" + text + "' is not a decimal number");
    return *v;
}

void append(Bytes& out, const Bytes& more) { out += more; }

// The 28-byte record.
Bytes pack_short(const User& u, std::string_view encoding) {
    // The fields start at offsets 0, 2, 3, 8, 16, 20, 21, 22 and 24, the places where decode_short
    // looks for them. A change here needs the same change there.
    Bytes out;
    out.reserve(28);
    put_u16(out, in_range<std::uint16_t>(u.uid, 0, 65535, "uid"));
    out.push_back(static_cast<char>(in_range<std::uint8_t>(u.privilege, 0, 255, "privilege")));
    append(out, encode_field(u.password, 5, encoding));
    append(out, encode_field(u.name, 8, encoding));
    put_u32(out, in_range<std::uint32_t>(u.card, 0, 4294967295LL, "card"));
    out.push_back('\0');
    // An empty group is written as 0. This form has one byte for the group, so other text must be
    // a number up to 255.
    std::int64_t group = u.group_id.empty() ? 0 : decimal_field(u.group_id, "group");
    out.push_back(static_cast<char>(in_range<std::uint8_t>(group, 0, 255, "group")));
    put_u16(out, 0);
    // The short form stores the PIN as a 32-bit number, so a user_id that is not decimal throws
    // here; the long form takes it as text.
    put_u32(out, in_range<std::uint32_t>(decimal_field(u.user_id, "user_id"), 0, 4294967295LL,
                                         "user_id"));
    return out;
}

// The 72-byte record.
Bytes pack_long(const User& u, std::string_view text_encoding, std::string_view id_encoding,
                std::uint8_t pad) {
    // The fields start at 0, 2, 3, 11, 35, 39, 40, 47 and 48, matching decode_long. Group and PIN
    // are text here and have an encoding of their own, which may differ from that of name and
    // password.
    Bytes out;
    out.reserve(72);
    put_u16(out, in_range<std::uint16_t>(u.uid, 0, 65535, "uid"));
    out.push_back(static_cast<char>(in_range<std::uint8_t>(u.privilege, 0, 255, "privilege")));
    append(out, encode_field(u.password, 8, text_encoding));
    append(out, encode_field(u.name, 24, text_encoding));
    put_u32(out, in_range<std::uint32_t>(u.card, 0, 4294967295LL, "card"));
    out.push_back(static_cast<char>(pad));
    append(out, encode_field(u.group_id, 7, id_encoding));
    out.push_back('\0');
    append(out, encode_field(u.user_id, 24, id_encoding));
    return out;
}

// Accepts numbers where text is expected: 12 becomes "12". Other values turn into their JSON form,
// so null gives the text "null".
std::string json_text(const nlohmann::json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_number_integer()) return std::to_string(v.get<std::int64_t>());
    return v.dump();
}

const nlohmann::json& key(const nlohmann::json& map, const char* name) {
    if (!map.is_object() || !map.contains(name)) {
        throw std::invalid_argument(std::string("user map lacks the key ") + name);
    }
    return map.at(name);
}

// A float such as 1.0 is refused, not rounded. The value is read as 64 bits first so that one too
// large for int throws instead of being cut.
int json_int(const nlohmann::json& v, const char* what) {
    if (v.is_number_integer()) {
        return in_range<int>(v.get<std::int64_t>(), std::numeric_limits<int>::min(),
                             std::numeric_limits<int>::max(), what);
    }
    throw std::invalid_argument(std::string(what) + " is not an integer");
}

}  // namespace

User::User(int uid, std::string name, int privilege, std::string password, std::string group_id,
           std::string user_id, std::int64_t card)
    : uid(uid),
      name(std::move(name)),
      privilege(privilege),
      password(std::move(password)),
      group_id(std::move(group_id)),
      user_id(std::move(user_id)),
      card(card) {}

// All seven keys must be present, otherwise key() throws with the name of the missing one.
// raw_name is not filled, since no terminal record stands behind the map.
User User::json_unpack(const nlohmann::json& map) {
    int uid = json_int(key(map, "uid"), "uid");
    std::string name = json_text(key(map, "name"));
    int privilege = json_int(key(map, "privilege"), "privilege");
    std::string password = json_text(key(map, "password"));
    std::string group_id = json_text(key(map, "group_id"));
    std::string user_id = json_text(key(map, "user_id"));
    const auto& c = key(map, "card");
    std::int64_t card = 0;
    // Unlike uid and privilege, the card number may also come as decimal text, such as "123456".
    if (c.is_number_integer()) {
        card = c.get<std::int64_t>();
    } else if (c.is_string() && parse_decimal(c.get<std::string>())) {
        card = *parse_decimal(c.get<std::string>());
    } else {
        throw std::invalid_argument("card is neither an integer nor decimal text");
    }
    return User(uid, std::move(name), privilege, std::move(password), std::move(group_id),
                std::move(user_id), card);
}

Bytes User::repack29() const {
    Bytes out(1, '\x02');
    append(out, pack_short(*this, encoding()));
    return out;
}

Bytes User::repack73() const {
    // Read once, so that text and ids share one encoding even if another thread calls set_encoding
    // meanwhile.
    std::string enc = encoding();
    Bytes out(1, '\x02');
    append(out, pack_long(*this, enc, enc, 1));
    return out;
}

std::string User::str() const {
    return "<User>: [uid:" + std::to_string(uid) + ", name:" + name + " user_id:" + user_id + "]";
}

void User::set_encoding(std::string encoding) {
    std::lock_guard lock(encoding_mutex);
    encoding_value() = std::move(encoding);
}

// Returns a copy: a reference would be read after the lock is released.
std::string User::encoding() {
    std::lock_guard lock(encoding_mutex);
    return encoding_value();
}

std::ostream& operator<<(std::ostream& os, const User& u) { return os << u.str(); }

int writable_privilege(int privilege) {
    // 14 is binary 1110, so role is bits 1 to 3. An unknown role falls back to USER_DEFAULT while
    // the bits outside the mask survive: 15 splits into role 14 and a kept bit 0.
    int role = privilege & 14;
    if (role != USER_DEFAULT && role != USER_ENROLLER && role != USER_MANAGER && role != USER_ADMIN) {
        role = USER_DEFAULT;
    }
    return (privilege & ~14) | role;
}

Bytes pack_user_record(const User& user, int record_size, std::string_view encoding) {
    if (record_size == 28) return pack_short(user, encoding);
    // Any size other than 28 gets the 72-byte form. It differs from repack73 in having no leading
    // byte, a pad of 0, and group and PIN fixed to UTF-8.
    return pack_long(user, encoding, "UTF-8", 0);
}

Bytes delete_user_request(int uid) {
    Bytes out;
    put_u16(out, in_range<std::uint16_t>(uid, 0, 65535, "uid"));
    return out;
}

namespace {

User decode_short(ByteView r, std::string_view encoding, std::ostream* verbose) {
    int uid = read_u16(r, 0);
    int privilege = byte_at(r, 2);
    std::string password = decode_field(r.substr(3, 5), encoding);
    std::string raw_name = decode_field(r.substr(8, 8), encoding);
    std::string name = strip_blanks(raw_name);
    std::int64_t card = read_u32(r, 16);
    int group = byte_at(r, 21);
    int unused = read_i16(r, 22);
    std::string user_id = std::to_string(read_u32(r, 24));
    // A blank name is shown as "NN-" and the PIN, for example "NN-15". raw_name keeps what the
    // terminal sent, so save_user_template does not upload the made-up name.
    if (name.empty()) name = "NN-" + user_id;
    User u(uid, name, privilege, password, std::to_string(group), user_id, card);
    u.raw_name = std::move(raw_name);
    if (verbose) {
        *verbose << "[6]user: " << uid << ' ' << privilege << ' ' << password << ' ' << name << ' '
                 << card << ' ' << group << ' ' << unused << ' ' << user_id << '\n';
    }
    return u;
}

User decode_long(ByteView r, std::string_view encoding) {
    int uid = read_u16(r, 0);
    int privilege = byte_at(r, 2);
    std::string password = decode_field(r.substr(3, 8), encoding);
    std::string raw_name = decode_field(r.substr(11, 24), encoding);
    std::string name = strip_blanks(raw_name);
    std::int64_t card = read_u32(r, 35);
    // Group text is stripped of blanks, but the PIN below is kept as decoded, because
    // find_user_by_pin compares it exactly.
    std::string group_id = strip_blanks(decode_field(r.substr(40, 7), encoding));
    std::string user_id = decode_field(r.substr(48, 24), encoding);
    if (name.empty()) name = "NN-" + user_id;
    User u(uid, name, privilege, password, group_id, user_id, card);
    u.raw_name = std::move(raw_name);
    return u;
}

}  // namespace

UserTable decode_user_table(ByteView data, std::int64_t users_counter, std::string_view encoding,
                            std::ostream* verbose) {
    if (data.size() <= 4) throw ZKErrorResponse("missing user data");
    std::uint32_t total = read_u32(data, 0);
    if (total == 0) throw ZKErrorResponse("missing user data");
    std::vector<FormFit> fits;
    // Both sizes can divide the total: 504 bytes are 18 short records or 7 long ones. pick_form
    // therefore also gets the user counter.
    for (int size : {28, 72}) {
        if (total % size == 0) fits.push_back({size, total / size});
    }
    auto form = pick_form(fits, users_counter);
    std::string note;
    if (!form) {
        // No form fills the table exactly: the 72-byte form, the tail short of a record left.
        form = FormFit{72, total / 72};
        note = "user table of " + std::to_string(total) + " bytes for " + std::to_string(users_counter) +
               " users fits no record form exactly: read as 72-byte records";
    }
    // A table that came short is no whole table: returning the records at
    // hand as all of them would lose the rest.
    if (data.size() - 4 < total) {
        throw ZKErrorResponse("user table announces " + std::to_string(total) + " bytes of records, " +
                              std::to_string(data.size() - 4) + " arrived");
    }
    UserTable table;
    table.record_size = form->size;
    table.note = std::move(note);
    // Bytes beyond the announced total are ignored.
    ByteView records = data.substr(4, total);
    const auto size = static_cast<std::size_t>(form->size);
    // off does not pass records.size(), so the unsigned subtraction cannot wrap.
    for (std::size_t off = 0; records.size() - off >= size; off += size) {
        ByteView r = records.substr(off, size);
        table.users.push_back(size == 28 ? decode_short(r, encoding, verbose) : decode_long(r, encoding));
    }
    return table;
}

// The pointer leads into users and holds only while that vector lives unchanged. With duplicate
// PINs the first match wins; nullptr means none.
const User* find_user_by_pin(const std::vector<User>& users, std::string_view user_id) {
    for (const auto& u : users)
        if (u.user_id == user_id) return &u;
    return nullptr;
}

// With no users the result is 1 and "1". With uids 1, 2, 5 and PINs "6", "7", "x", next_uid is 6,
// the PINs mark 6 and 7 as taken, and next_user_id is "8".
NextIds next_ids(const std::vector<User>& users) {
    int max_uid = 0;
    for (const auto& u : users) max_uid = std::max(max_uid, u.uid);
    NextIds ids;
    ids.next_uid = max_uid + 1;
    // The answer is the first number from next_uid on whose decimal text no user has as PIN.
    // With n users it lies within the n + 1 numbers from next_uid: one pass marks the PINs
    // that are such numbers, written as the number is (no sign, no leading zero).
    const std::int64_t first = ids.next_uid;
    std::vector<bool> taken(users.size() + 1, false);
    for (const auto& u : users) {
        const std::string& pin = u.user_id;
        // 18 digits always fit in 64 bits, and a longer number lies far above any int uid. "07" is
        // skipped because as text it does not clash with "7".
        if (pin.empty() || pin.size() > 18 || pin[0] == '0') continue;
        std::int64_t value = 0;
        bool digits = true;
        for (char c : pin) {
            if (c < '0' || c > '9') {
                digits = false;
                break;
            }
            value = value * 10 + (c - '0');
        }
        if (digits && value >= first && value - first < static_cast<std::int64_t>(taken.size()))
            taken[static_cast<std::size_t>(value - first)] = true;
    }
    // The search needs no bounds check: n users mark at most n of the n + 1 slots, so one is still
    // false.
    std::size_t free = 0;
    while (taken[free]) ++free;
    ids.next_user_id = std::to_string(first + static_cast<std::int64_t>(free));
    return ids;
}

}  // namespace talvo::zk
