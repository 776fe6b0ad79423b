// The capacity counters and the client's one-line description.

#include "zk/base.hpp"
#include "zk/client_detail.hpp"

namespace talvo::zk {

using namespace detail;

namespace {

// Copying the present values first lets whatever apply_sizes does not set survive the copy back in
// read_sizes(): a reply without bytes 80 to 91 keeps the earlier faces and faces_cap instead of
// zeroing them.
Capacity counters_of(const ZK& c) {
    Capacity cap;
    cap.users = c.users;
    cap.fingers = c.fingers;
    cap.records = c.records;
    cap.dummy = c.dummy;
    cap.cards = c.cards;
    cap.fingers_cap = c.fingers_cap;
    cap.users_cap = c.users_cap;
    cap.rec_cap = c.rec_cap;
    cap.fingers_av = c.fingers_av;
    cap.users_av = c.users_av;
    cap.rec_av = c.rec_av;
    cap.faces = c.faces;
    cap.faces_cap = c.faces_cap;
    return cap;
}

}  // namespace

bool ZK::read_sizes() {
    const CommandResult result = send_command(CMD_GET_FREE_SIZES, {}, 1024);
    if (!result.status) throw ZKErrorResponse("can't read sizes");
    // An accepted reply without data becomes an empty payload, which apply_sizes rejects with the
    // same error as a refused command.
    const Bytes payload = data_.value_or(Bytes{});
    log(to_hex(payload));
    // A reply short of the main block leaves every counter as it was.
    Capacity cap = counters_of(*this);
    apply_sizes(payload, cap);
    users = cap.users;
    fingers = cap.fingers;
    records = cap.records;
    dummy = cap.dummy;
    cards = cap.cards;
    fingers_cap = cap.fingers_cap;
    users_cap = cap.users_cap;
    rec_cap = cap.rec_cap;
    fingers_av = cap.fingers_av;
    users_av = cap.users_av;
    rec_av = cap.rec_av;
    faces = cap.faces;
    faces_cap = cap.faces_cap;
    return true;
}

// Sends nothing: the counters shown are those the object holds now, so call read_sizes() first
// when they must be current.
std::string ZK::str() const {
    return describe_client(tcp, address_.first, address_.second, user_packet_size, counters_of(*this));
}

}  // namespace talvo::zk
