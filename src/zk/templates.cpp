// Fingerprint templates: the template table, one template, deletes, and the
// buffered upload of users with their templates.

#include <iostream>

#include "zk/base.hpp"
#include "zk/client_detail.hpp"
#include "zk/finger.hpp"

namespace talvo::zk {

using namespace detail;

std::vector<Finger> ZK::get_templates() {
    read_sizes();
    if (fingers == 0) return {};
    auto [data, size] = read_with_buffer(CMD_DB_RRQ, FCT_FINGERTMP);
    // The counter may say there are templates while the table holds none: none to read.
    if (size < 4) {
        say(*this, "WRN: no user data");
        return {};
    }
    return decode_template_table(data, verbose ? &std::cout : nullptr);
}

TemplateRead ZK::get_user_template(std::optional<int> uid, int temp_id, const std::string& user_id) {
    int slot = uid.value_or(0);
    if (slot == 0) {
        const auto users = get_users();
        const User* u = find_user_by_pin(users, user_id);
        if (!u) return {TemplateRead::Outcome::NoUser, std::nullopt};
        slot = u->uid;
    }
    const Bytes request = template_slot_request(slot, temp_id);
    for (int attempt = 0; attempt < 3; ++attempt) {
        send_command(CMD_GET_USERTEMP, request, 1024 + 8);
        std::optional<Bytes> data = recieve_chunk();
        if (data) return {TemplateRead::Outcome::Found, finger_from_template_reply(slot, temp_id, *data)};
        say(*this, "retry get_user_template");
    }
    say(*this, "Can't read/find finger");
    return {TemplateRead::Outcome::NoData, std::nullopt};
}

bool ZK::delete_user_template(int uid, int temp_id, const std::string& user_id) {
    if (tcp && !user_id.empty())
        return send_command(CMD_DEL_USER_TEMP, template_user_id_request(user_id, temp_id)).status;
    if (uid == 0) {
        const auto users = get_users();
        const User* u = find_user_by_pin(users, user_id);
        if (!u) return false;
        uid = u->uid;
    }
    return send_command(CMD_DELETE_USERTEMP, template_slot_request(uid, temp_id)).status;
}

void ZK::save_user_template(const UserRef& user, const std::vector<Finger>& fingers_) {
    if (const User* u = std::get_if<User>(&user)) {
        HR_save_usertemplates({{*u, fingers_}});
        return;
    }
    const auto users = get_users();
    std::vector<const User*> found;
    if (const int* slot = std::get_if<int>(&user)) {
        for (const auto& u : users)
            if (u.uid == *slot) found.push_back(&u);
    }
    if (found.size() != 1) {
        found.clear();
        const std::string pin =
            std::holds_alternative<int>(user) ? std::to_string(std::get<int>(user)) : std::get<std::string>(user);
        for (const auto& u : users)
            if (u.user_id == pin) found.push_back(&u);
    }
    if (found.size() != 1) throw ZKErrorResponse("Can't find user");
    // Upload the user as the terminal holds it, not its display name.
    User as_held = *found.front();
    if (as_held.raw_name) as_held.name = *as_held.raw_name;
    HR_save_usertemplates({{std::move(as_held), fingers_}});
}

void ZK::save_user_template(const UserRef& user, const Finger& finger) {
    save_user_template(user, std::vector<Finger>{finger});
}

void ZK::HR_save_usertemplates(const std::vector<UserTemplates>& usertemplates) {
    // The whole buffer is built first: a value that does not fit stops the
    // upload before the first byte goes out.
    const Bytes buffer = pack_user_templates(usertemplates, user_packet_size);
    _send_with_buffer(buffer);
    if (!send_command(CMD_SAVE_USERTEMPS, save_usertemplates_request()).status)
        throw ZKErrorResponse("Can't save usertemplates");
    refresh_data();
}

}  // namespace talvo::zk
