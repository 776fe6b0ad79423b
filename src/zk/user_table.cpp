// The user table: reading it, writing and deleting users.

#include <iostream>

#include "zk/base.hpp"
#include "zk/client_detail.hpp"
#include "zk/user.hpp"

namespace talvo::zk {

using namespace detail;

namespace {

std::string result_text(const CommandResult& r) {
    return std::string("{status: ") + (r.status ? "true" : "false") + ", code: " + std::to_string(r.code) + "}";
}

const char* error_kind(const std::exception& e) {
    if (dynamic_cast<const std::out_of_range*>(&e)) return "out_of_range";
    if (dynamic_cast<const std::invalid_argument*>(&e)) return "invalid_argument";
    return "logic_error";
}

}  // namespace

std::vector<User> ZK::get_users() {
    read_sizes();
    if (users == 0) {
        next_uid = 1;
        next_user_id = std::string("1");
        users_read_ = true;
        return {};
    }
    user_table_note.clear();
    auto [data, size] = read_with_buffer(CMD_USERTEMP_RRQ, FCT_USER, 0);
    log("user size " + std::to_string(size) + " (= " + std::to_string(data.size()) + ")");
    // The counter says there are users but the table holds none: no user to read. The next
    // slot and PIN stay as they were, and the table counts as not read, so that no new user
    // is written over a slot this read could not see.
    if (data.size() <= 4 || read_u32(data, 0) == 0) {
        std::cout << "WRN: missing user data" << std::endl;
        users_read_ = false;
        return {};
    }
    UserTable table = decode_user_table(data, users, encoding, verbose ? &std::cout : nullptr);
    if (verbose && users > 0) {
        const double quotient = static_cast<double>(read_u32(data, 0)) / users;
        if (quotient != 28 && quotient != 72)
            log("WRN packet size would be  " + std::to_string(static_cast<long long>(quotient)));
    }
    user_packet_size = table.record_size;
    user_table_note = std::move(table.note);
    const NextIds ids = next_ids(table.users);
    next_uid = ids.next_uid;
    next_user_id = ids.next_user_id;
    users_read_ = true;
    return std::move(table.users);
}

void ZK::set_user(std::optional<int> uid, const std::string& name, int privilege, const std::string& password,
                  const std::string& group_id, const std::string& user_id_in, std::int64_t card) {
    std::string user_id = user_id_in;
    if (!uid) {
        // next_uid only names a free slot once the table was read: before
        // that it would overwrite slot 1.
        if (!users_read_) throw ZKErrorResponse("Can't set user");
        uid = next_uid;
        if (user_id.empty()) user_id = next_user_id;
    }
    if (user_id.empty()) user_id = std::to_string(*uid);
    const User user(*uid, name, writable_privilege(privilege), password, group_id, user_id, card);
    Bytes record;
    if (user_packet_size == 28) {
        try {
            record = pack_user_record(user, 28, encoding);
        } catch (const std::logic_error& e) {
            log(std::string("s_h Error pack: ") + e.what());
            log(std::string("Error pack: ") + error_kind(e));
            throw ZKErrorResponse("Can't pack user");
        }
    } else {
        record = pack_user_record(user, 72, encoding);
    }
    const CommandResult result = send_command(CMD_USER_WRQ, record, 1024);
    log("Response: " + result_text(result));
    if (!result.status) throw ZKErrorResponse("Can't set user");
    refresh_data();
    if (next_uid == *uid) ++next_uid;
    if (next_user_id == user_id) next_user_id = std::to_string(next_uid);
}

bool ZK::delete_user(int uid, const std::string& user_id) {
    if (uid == 0) {
        const std::vector<User> list = get_users();
        const User* u = find_user_by_pin(list, user_id);
        if (!u) return false;
        uid = u->uid;
    }
    const Bytes payload = delete_user_request(uid);
    if (!send_command(CMD_DELETE_USER, payload).status) throw ZKErrorResponse("Can't delete user");
    refresh_data();
    if (uid == next_uid - 1) next_uid = uid;
    return true;
}

}  // namespace talvo::zk
