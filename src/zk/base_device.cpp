// Fingerprint templates, device information and options, fingerprint
// enrolment and live event capture of the ZK client.

#include <algorithm>
#include <chrono>
#include <iostream>
#include <system_error>

#include "zk/base.hpp"
#include "zk/codec.hpp"
#include "zk/events.hpp"
#include "zk/finger.hpp"

namespace talvo::zk {

namespace {

using Clock = std::chrono::steady_clock;

// std::endl flushes each line, so the trace is complete up to the point where a call blocks on the
// terminal.
void say(const ZK& zk, const std::string& line) {
    if (zk.verbose) std::cout << line << std::endl;
}

// Always written: a closing step that failed is worth a line in the server log.
void warn(const std::string& line) { std::cout << "WRN: " << line << std::endl; }

// An exception_ptr can't be inspected directly, so the exception is thrown again to read its
// message. The second handler covers thrown values that don't derive from std::exception.
std::string what_of(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        return x.what();
    } catch (...) {
        return "unknown error";
    }
}

// Runs one closing step; keeps the first failure and goes on with the next.
template <class F>
void closing_step(std::exception_ptr& first, F&& step) {
    try {
        step();
    } catch (...) {
        // current_exception keeps the exception object alive beyond this handler, so the caller
        // can log or rethrow it after the remaining steps have run.
        if (!first) first = std::current_exception();
    }
}

// The error code is compared with a portable condition, so platform-specific codes that mean
// "timed out" match as well.
bool is_timeout(const std::system_error& e) { return e.code() == std::errc::timed_out; }

// One option read: the reply payload, or no value when the terminal refused.
std::optional<Bytes> read_option(ZK& zk, std::string_view name) {
    // No value means a refusal; an accepted reply without data gives empty bytes instead. Callers
    // test only for the refusal.
    if (!zk.send_command(CMD_OPTIONS_RRQ, option_request(name), 1024).status) return std::nullopt;
    return zk.data().value_or(Bytes{});
}

// Differs from a plain read_option in what follows a refusal: the same request bytes go out again
// through _clear_error, as four more commands, before the caller gets no value.
std::optional<std::int64_t> read_feature(ZK& zk, std::string_view name) {
    auto payload = read_option(zk, name);
    if (!payload) {
        zk._clear_error(option_request(name));
        return std::nullopt;
    }
    return option_int(*payload);
}

// The pointer refers into the caller's vector, so that vector must outlive it; both callers keep
// the list in a local variable. If several users share a PIN, the first in table order wins.
const User* first_with_pin(const std::vector<User>& users, const std::string& user_id) {
    auto it = std::find_if(users.begin(), users.end(), [&](const User& u) { return u.user_id == user_id; });
    return it == users.end() ? nullptr : &*it;
}

}  // namespace

// ---------------------------------------------------------------------------
// Fingerprint templates

std::vector<Finger> ZK::get_templates() {
    // Refreshes the fingers counter from the terminal, so the test below doesn't rely on a count
    // from an earlier call.
    read_sizes();
    if (fingers == 0) return {};
    auto [data, size] = read_with_buffer(CMD_DB_RRQ, FCT_FINGERTMP);
    // The counter says there are templates: a table without one is a fault
    // of the read, not an empty terminal.
    std::vector<Finger> out;
    // A size below 4 skips the decoder and leaves the list empty, so a truncated read and a table
    // that decodes to nothing end in the same error.
    if (size >= 4) out = decode_template_table(data, verbose ? &std::cout : nullptr);
    if (out.empty()) {
        say(*this, "WRN: missing template data");
        throw ZKErrorResponse("missing template data");
    }
    return out;
}

// A missing uid and uid 0 both mean that the slot is looked up by user_id, which costs a read of
// the user table. The outcome keeps three cases apart: no such user, template found, and no data
// after three tries.
TemplateRead ZK::get_user_template(std::optional<int> uid, int temp_id, const std::string& user_id) {
    int slot = uid.value_or(0);
    if (slot == 0) {
        const auto users = get_users();
        const User* u = first_with_pin(users, user_id);
        if (!u) return {TemplateRead::Outcome::NoUser, std::nullopt};
        slot = u->uid;
    }
    const Bytes request = template_slot_request(slot, temp_id);
    // Each attempt sends the request again, so a retry starts a new transfer instead of waiting
    // for the old one. The status of the command isn't looked at: what decides is whether
    // recieve_chunk returns a value.
    for (int attempt = 0; attempt < 3; ++attempt) {
        send_command(_CMD_GET_USERTEMP, request, 1024 + 8);
        std::optional<Bytes> data = recieve_chunk();
        if (data) return {TemplateRead::Outcome::Found, finger_from_template_reply(slot, temp_id, *data)};
        say(*this, "retry get_user_template");
    }
    say(*this, "Can't read/find finger");
    return {TemplateRead::Outcome::NoData, std::nullopt};
}

// Over TCP a non-empty user_id addresses the template directly and uid is ignored. Otherwise the
// command names a slot, and uid 0 is first resolved through the user table. A result of false
// covers both an unknown user and a refusal by the terminal.
bool ZK::delete_user_template(int uid, int temp_id, const std::string& user_id) {
    if (tcp && !user_id.empty())
        return send_command(_CMD_DEL_USER_TEMP, template_user_id_request(user_id, temp_id)).status;
    if (uid == 0) {
        const auto users = get_users();
        const User* u = first_with_pin(users, user_id);
        if (!u) return false;
        uid = u->uid;
    }
    return send_command(CMD_DELETE_USERTEMP, template_slot_request(uid, temp_id)).status;
}

void ZK::save_user_template(const UserRef& user, const std::vector<Finger>& fingers_) {
    // A complete User is uploaded as given, without a look-up. The other two forms, slot number
    // and PIN, are resolved against the table read below.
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
    // A slot number that doesn't match exactly one user is tried again as a PIN, so 7 is then
    // searched as "7". For a PIN argument the list is still empty here, which makes this its first
    // search. Clearing keeps slot matches out of the PIN result.
    if (found.size() != 1) {
        found.clear();
        const std::string pin =
            std::holds_alternative<int>(user) ? std::to_string(std::get<int>(user)) : std::get<std::string>(user);
        for (const auto& u : users)
            if (u.user_id == pin) found.push_back(&u);
    }
    // No match and several matches are both refused, so the templates don't end up with an
    // arbitrary one of two users who share a PIN.
    if (found.size() != 1) throw ZKErrorResponse("Can't find user");
    // Upload the user as the terminal holds it, not its display name.
    User as_held = *found.front();
    if (as_held.raw_name) as_held.name = *as_held.raw_name;
    HR_save_usertemplates({{std::move(as_held), fingers_}});
}

void ZK::save_user_template(const UserRef& user, const Finger& finger) {
    save_user_template(user, std::vector<Finger>{finger});
}

// Packs users and templates into one buffer, transfers it, then has the terminal save it.
// user_packet_size sets the form of the packed user records; get_users updates it from the table
// it decodes, so a User passed in directly is packed with the size known last.
void ZK::HR_save_usertemplates(const std::vector<UserTemplates>& usertemplates) {
    // The whole buffer is built first: a value that does not fit stops the
    // upload before the first byte goes out.
    const Bytes buffer = pack_user_templates(usertemplates, user_packet_size);
    // The data has to be at the terminal before the save command that acts on it.
    _send_with_buffer(buffer);
    if (!send_command(_CMD_SAVE_USERTEMPS, save_usertemplates_request()).status)
        throw ZKErrorResponse("Can't save usertemplates");
    // Throws on a refusal, so an exception from this call can arrive after the terminal has
    // already accepted the templates.
    refresh_data();
}

// ---------------------------------------------------------------------------
// Device information and options

std::string ZK::get_firmware_version() {
    if (!send_command(CMD_GET_VERSION, {}, 1024).status) throw ZKErrorResponse("Can't read frimware version");
    return firmware_text(data().value_or(Bytes{}));
}

std::string ZK::get_serialnumber() {
    auto payload = read_option(*this, "~SerialNumber");
    if (!payload) throw ZKErrorResponse("Can't read serial number");
    return option_text(*payload, true);
}

std::string ZK::get_platform() {
    auto payload = read_option(*this, "~Platform");
    if (!payload) throw ZKErrorResponse("Can't read platform name");
    return option_text(*payload, true);
}

std::string ZK::get_mac() {
    auto payload = read_option(*this, "MAC");
    if (!payload) throw ZKErrorResponse("can't read mac address");
    return option_text(*payload);
}

std::string ZK::get_device_name() {
    // A refused option gives an empty name instead of an exception, unlike the serial number and
    // the platform.
    auto payload = read_option(*this, "~DeviceName");
    return payload ? option_text(*payload) : std::string();
}

std::optional<std::int64_t> ZK::get_face_version() {
    // Uses read_option directly, so a refusal gives no value without the extra exchange that
    // read_feature adds.
    auto payload = read_option(*this, "ZKFaceVersion");
    if (!payload) return std::nullopt;
    return option_int(*payload);
}

std::int64_t ZK::get_fp_version() {
    auto payload = read_option(*this, "~ZKFPVersion");
    if (!payload) throw ZKErrorResponse("can't read fingerprint version");
    return option_int(*payload, true);
}

std::optional<std::int64_t> ZK::get_extend_fmt() { return read_feature(*this, "~ExtendFmt"); }
std::optional<std::int64_t> ZK::get_user_extend_fmt() { return read_feature(*this, "~UserExtFmt"); }
std::optional<std::int64_t> ZK::get_face_fun_on() { return read_feature(*this, "FaceFunOn"); }
std::optional<std::int64_t> ZK::get_compat_old_firmware() { return read_feature(*this, "CompatOldFirmware"); }

std::map<std::string, std::string> ZK::get_network_params() {
    // The defaults go in first, so all three keys are present even when the terminal refuses an
    // option. A refused ip falls back to the address the client holds; a refused mask or gateway
    // stays empty.
    std::map<std::string, std::string> out{{"ip", address().first}, {"mask", ""}, {"gateway", ""}};
    const std::pair<const char*, const char*> reads[] = {
        {"ip", "IPAddress"}, {"mask", "NetMask"}, {"gateway", "GATEIPAddress"}};
    for (const auto& [key, option] : reads) {
        if (auto payload = read_option(*this, option)) out[key] = option_text(*payload);
    }
    return out;
}

int ZK::get_pin_width() {
    if (!send_command(CMD_GET_PINWIDTH, pin_width_request(), 9).status) throw ZKErrorResponse("can0t get pin width");
    return pin_width_value(data().value_or(Bytes{}));
}

// Sends one CMD_ACK_ERROR and three CMD_ACK_UNKNOWN, each carrying the bytes of the refused
// request. Their status is ignored, but an exception from send_command still reaches the caller.
void ZK::_clear_error(const Bytes& command_string) {
    send_command(CMD_ACK_ERROR, command_string, 1024);
    for (int i = 0; i < 3; ++i) send_command(CMD_ACK_UNKNOWN, command_string, 1024);
}

// ---------------------------------------------------------------------------
// Fingerprint enrolment

bool ZK::cancel_capture() { return send_command(CMD_CANCELCAPTURE).status; }

// The result is true or an exception, whereas a refused cancel_capture merely returns false. That
// matters in closing steps, which notice only exceptions.
bool ZK::verify_user() {
    if (!send_command(CMD_STARTVERIFY).status) throw ZKErrorResponse("Cant Verify");
    return true;
}

// Live capture passes EF_ATTLOG to register for punches; the closing steps of both enrolment and
// capture pass 0 to end the registration.
void ZK::reg_event(std::uint32_t flags) {
    Bytes payload;
    put_u32(payload, flags);
    if (!send_command(CMD_REG_EVENT, payload).status)
        throw ZKErrorResponse("cant' reg events " + std::to_string(flags));
}

bool ZK::set_sdk_build_1() { return send_command(CMD_OPTIONS_WRQ, "SDKBuild=1").status; }

bool ZK::enroll_user(int uid, int temp_id, const std::string& user_id_given) {
    std::string user_id = user_id_given;
    // The start request is built from user_id and not from uid, so a missing id is looked up by
    // slot. An unknown slot returns false before the terminal is told to start anything.
    if (user_id.empty()) {
        const auto users = get_users();
        auto it = std::find_if(users.begin(), users.end(), [uid](const User& u) { return u.uid == uid; });
        if (it == users.end()) return false;
        user_id = it->user_id;
    }
    const Bytes request = start_enroll_request(user_id, temp_id, tcp);
    // Ends a capture that may still be running; a refusal is ignored.
    cancel_capture();
    // An event the terminal pushes before its answer to the start belongs to
    // the enrolment: keep it.
    keep_events(true);
    try {
        if (!send_command(CMD_STARTENROLL, request).status)
            throw ZKErrorResponse("Cant Enroll user #" + std::to_string(uid) + " [" + std::to_string(temp_id) + "]");
    } catch (...) {
        // The enrolment didn't start, so only the event queue is switched off again and the
        // closing sequence further down isn't run.
        keep_events(false);
        throw;
    }

    // The terminal is enrolling from here on: whatever happens below, the
    // closing steps run before the call returns.
    const auto deadline = Clock::now() + enroll_deadline;
    const auto seconds_left = [&] { return std::chrono::duration<double>(deadline - Clock::now()).count(); };
    EnrollTracker tracker(tcp, enroll_max_cycles);
    // An exception from the loop is parked here, because the closing steps have to run before it
    // may leave the call.
    std::exception_ptr failure;
    bool out_of_time = false;  // the deadline passed
    bool capped = false;       // the cycle cap was reached
    try {
        while (!tracker.done()) {
            const double left = seconds_left();
            if (left <= 0) {
                out_of_time = true;
                break;
            }
            // Taken before feed, which can move the tracker on: the checks after it need the stage
            // that was waiting for this packet.
            const auto stage = tracker.stage();
            if (stage == EnrollTracker::Stage::First)
                say(*this, "A:" + std::to_string(tracker.attempts()) + " esperando primer regevent");
            else if (stage == EnrollTracker::Stage::Second)
                say(*this, "A:" + std::to_string(tracker.attempts()) + " esperando 2do regevent");
            // Queued events are used up before the socket is read, since they arrived earlier;
            // this keeps the events in order for the tracker.
            Bytes packet;
            // An event that came while a reply was awaited was acknowledged then.
            if (auto queued = next_queued_event()) {
                packet = std::move(*queued);
            } else {
                // The wait is the shorter of the limit for one event and the time left. With a
                // limit of 60 s and 12 s left, the receive gives up after 12 s.
                set_recv_timeout(std::min(enroll_timeout, left));
                try {
                    packet = receive_frame();
                } catch (const std::system_error& e) {
                    // A time-out ends the loop quietly only once the deadline has passed. An
                    // earlier one, where enroll_timeout was the shorter limit, counts as a failure
                    // and goes to the outer handler.
                    if (is_timeout(e) && Clock::now() >= deadline) {
                        out_of_time = true;
                        break;
                    }
                    throw;
                }
                if (packet.empty()) throw ZKNetworkError("connection closed by the terminal");
                ack_ok();
            }
            tracker.feed(packet);
            const std::uint16_t code = tracker.last_code();
            // Codes 4 and 6 count as an early end only in a packet longer than 8 bytes.
            const bool ended_early = packet.size() > 8 && (code == 4 || code == 6);
            // If the tracker is done in its second stage without such a code, it is taken to have
            // reached enroll_max_cycles.
            if (stage == EnrollTracker::Stage::Second && tracker.done() && !ended_early) capped = true;
            // Trace output only; nothing in this block changes the result. The success line
            // appends 24 zero bytes to the packet so that both reads stay in range: the furthest
            // touches bytes 20 and 21 over TCP, and 12 and 13 otherwise. Bytes the packet lacks
            // print as 0.
            if (verbose) {
                std::cout << to_hex(packet) << std::endl << "res " << code << std::endl;
                if (stage == EnrollTracker::Stage::First && tracker.done())
                    say(*this, tcp ? "posible timeout  o reg Fallido" : "posible timeout");
                else if (stage == EnrollTracker::Stage::Second && ended_early)
                    say(*this, "posible timeout  o reg Fallido");
                else if (stage == EnrollTracker::Stage::Second && code == 100)
                    say(*this, "ok, continue?");
                else if (stage == EnrollTracker::Stage::Final && tracker.enrolled())
                    say(*this, "enroll ok " + std::to_string(read_u16(packet + Bytes(24, '\0'), tcp ? 18 : 10)) +
                                   " " + std::to_string(read_u16(packet + Bytes(24, '\0'), tcp ? 20 : 12)));
                else if (stage == EnrollTracker::Stage::Final && code == 5)
                    say(*this, "finger duplicate");
                else if (stage == EnrollTracker::Stage::Final && (code == 4 || code == 6))
                    say(*this, "posible timeout");
            }
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // Switched off before the closing steps, so events that arrive while their replies are awaited
    // are no longer kept.
    keep_events(false);
    if (out_of_time) say(*this, "enrollment stopped: no result within the time allowed");
    if (capped) say(*this, "enrollment stopped after " + std::to_string(tracker.cycles()) + " cycles");
    // The tracker's verdict counts only when neither an error nor the deadline cut the loop short.
    const bool enrolled = !failure && !out_of_time && tracker.enrolled();

    if (capped && is_connect) {
        // The terminal may still be enrolling: let what it sends next pass
        // unacknowledged (so it asks for nothing more) while it is quiet for
        // half a second at most, and never past the enrolment's deadline.
        // The closing steps skip any event that still comes.
        try {
            for (double left = seconds_left(); left > 0; left = seconds_left()) {
                // The smallest limit wins: with 0.2 s left, the receive waits 0.2 s and not 0.5.
                // Each frame received is discarded and starts a new wait.
                set_recv_timeout(std::min({enroll_timeout, 0.5, left}));
                receive_frame();
            }
        } catch (const std::system_error& e) {
            // A time-out is the expected way out, as it shows that the terminal went quiet.
            // Another error is kept only if no earlier failure is waiting to be rethrown.
            if (!is_timeout(e) && !failure) failure = std::current_exception();
        } catch (...) {
            if (!failure) failure = std::current_exception();
        }
    }

    std::exception_ptr closing;
    // The loop may have shortened the time-out, so the regular one is restored before the commands
    // below wait for their replies. It needs no session and therefore runs even when the link is
    // down.
    closing_step(closing, [&] { set_recv_timeout(timeout()); });
    // Commands only while the session is still up (a broken link dropped it).
    if (is_connect) {
        closing_step(closing, [&] { reg_event(0); });
        closing_step(closing, [&] { cancel_capture(); });
        closing_step(closing, [&] { verify_user(); });
    }
    if (failure) {
        // Only one exception can leave the call, and the one that broke the enrolment says more
        // than an error from cleaning up after it.
        if (closing) warn("enrollment clean-up failed: " + what_of(closing));
        std::rethrow_exception(failure);
    }
    // Without an earlier failure, the closing error reaches the caller only if the tracker
    // finished on its own and no finger was stored. In the other cases the result is returned and
    // the error is logged.
    if (closing) {
        // After a stored finger a refused clean-up must not make the caller
        // enrol it again (the terminal would answer "duplicate"). After the
        // client itself gave up (deadline, cycle cap) the terminal may still
        // be sending events, so refusals are expected there as well.
        if (!enrolled && !out_of_time && !capped) std::rethrow_exception(closing);
        warn("enrollment clean-up failed: " + what_of(closing));
    }
    return enrolled;
}

// ---------------------------------------------------------------------------
// Live event capture

LiveCapture ZK::live_capture(double new_timeout) { return LiveCapture(*this, new_timeout); }

// A stop asked for from here on (even during the set-up) is kept.
LiveCapture::LiveCapture(ZK& zk, double new_timeout) : zk_(&zk), new_timeout_(new_timeout) {
    // No command goes out here: the first call of next() does the set-up, so a capture that is
    // created but not used leaves the terminal alone. The object keeps a pointer to the client,
    // which therefore has to outlive it.
    zk.end_live_capture = false;
}

// The source loses its client pointer, so its destructor does nothing and the terminal is closed
// down once, by the new owner. records_ holds offsets instead of views, so the entries stay valid
// even if the packet's bytes end up at another address.
LiveCapture::LiveCapture(LiveCapture&& other) noexcept
    : zk_(other.zk_),
      new_timeout_(other.new_timeout_),
      state_(other.state_),
      was_enabled_(other.was_enabled_),
      enabled_by_us_(other.enabled_by_us_),
      registered_(other.registered_),
      users_(std::move(other.users_)),
      packet_(std::move(other.packet_)),
      records_(std::move(other.records_)),
      next_record_(other.next_record_) {
    other.zk_ = nullptr;
    other.state_ = State::Ended;
}

LiveCapture::~LiveCapture() {
    if (zk_ == nullptr) return;
    // In state Closed the closing commands have run already and only the client's flags are left
    // to reset. tear_down returns its error instead of throwing it, which suits a destructor.
    if (state_ == State::Running) {
        // Dropped before it stopped: close it anyway, quietly.
        if (std::exception_ptr e = tear_down()) warn("live capture clean-up failed: " + what_of(e));
    }
    if (state_ != State::Created) finish();
}

// Sends nothing to the terminal: it only marks the end and resets the two client flags the capture
// uses.
void LiveCapture::finish() {
    state_ = State::Ended;
    zk_->keep_events(false);
    zk_->interruptible_ = false;
}

void LiveCapture::set_up() {
    ZK& zk = *zk_;
    say(zk, "live capture: setting up");
    // From here on an event that arrives while a reply is awaited is kept.
    zk.keep_events(true);
    was_enabled_ = zk.is_enabled;
    // The list is read once, and punches are decoded against this snapshot; a user added during
    // the capture isn't in it.
    users_ = zk.get_users();
    zk.cancel_capture();
    zk.verify_user();
    if (!was_enabled_) {
        zk.enable_device();
        // Set only after enable_device has returned, so tear_down doesn't send a disable for an
        // enable that threw.
        enabled_by_us_ = true;
    }
    // Whatever its reply, the terminal may have taken the registration.
    registered_ = true;
    zk.reg_event(EF_ATTLOG);
    // Comes last so that the set-up commands still run with the regular time-out; from here on
    // new_timeout_ limits the wait for an event.
    zk.set_recv_timeout(new_timeout_);
}

// Undoes what set_up did, guided by its two flags, so a set-up that broke off halfway is undone
// only as far as it got. The state changes first: callers start a tear-down only from Running, so
// a failed step doesn't lead to a second one. Event keeping stays on, so punches that arrive
// during these commands can still be delivered.
std::exception_ptr LiveCapture::tear_down() {
    ZK& zk = *zk_;
    state_ = State::Closed;
    std::exception_ptr first;
    closing_step(first, [&] { zk.set_recv_timeout(zk.timeout()); });
    if (zk.is_connect) {
        if (registered_) closing_step(first, [&] { zk.reg_event(0); });
        if (enabled_by_us_) closing_step(first, [&] { zk.disable_device(); });
    }
    say(zk, "live capture: finished");
    return first;
}

// Replaces the current packet and its record list. A packet rejected by the two checks leaves both
// untouched. next() calls this only after the earlier records were handed out, so nothing is
// overwritten unread.
bool LiveCapture::load(Bytes packet) {
    ZK& zk = *zk_;
    const LivePacket p = split_live_packet(packet, zk.tcp);
    if (p.command != CMD_REG_EVENT) {
        if (zk.verbose) std::cout << "live capture: dropped a packet that is no event, command " << std::hex << p.command
                                  << std::dec << std::endl;
        return false;
    }
    if (p.payload.empty()) {
        say(zk, "live capture: event without records");
        return false;
    }
    // The payload is the tail of the packet, so its start follows from the sizes: a 60-byte packet
    // with a 44-byte payload gives 16. It is computed before the move, after which the view in p
    // must not be used.
    const std::size_t base = packet.size() - p.payload.size();
    packet_ = std::move(packet);
    const ByteView payload = ByteView(packet_).substr(base);
    records_.clear();
    next_record_ = 0;
    // Each record is stored as offset and length within packet_. With a base of 16, a record that
    // starts 12 bytes into the payload gets offset 28.
    for (ByteView r : split_live_records(payload))
        records_.emplace_back(base + static_cast<std::size_t>(r.data() - payload.data()), r.size());
    return !records_.empty();
}

// Gives true with a punch, true with an empty item after a time-out, and false once the capture is
// over. The first call also does the set-up, so it can fail like a device command. After false or
// an exception, further calls return false at once.
bool LiveCapture::next(std::optional<Attendance>& item) {
    item.reset();
    if (zk_ == nullptr || state_ == State::Ended) return false;
    ZK& zk = *zk_;
    try {
        if (state_ == State::Created) {
            // Set before set_up so that an exception halfway through it finds the state that
            // triggers tear_down in the handler below.
            state_ = State::Running;
            set_up();
        }
        for (;;) {
            // One packet can hold several punches, handed out one per call. This comes ahead of
            // the stop flag, so a stop request doesn't discard records already loaded.
            if (next_record_ < records_.size()) {
                const auto [offset, size] = records_[next_record_++];
                item = decode_live_record(ByteView(packet_).substr(offset, size), users_);
                return true;
            }
            if (state_ == State::Closed) {
                // Torn down: hand over what the terminal pushed meanwhile, then end.
                if (auto queued = zk.next_queued_event()) {
                    load(std::move(*queued));
                    continue;
                }
                finish();
                return false;
            }
            if (zk.end_live_capture) {
                // After a good tear-down the state is Closed, and the next pass drains the queue
                // in the branch above.
                if (std::exception_ptr e = tear_down()) std::rethrow_exception(e);
                continue;
            }
            // Events that came while a reply was awaited were acknowledged then.
            if (auto queued = zk.next_queued_event()) {
                load(std::move(*queued));
                continue;
            }
            say(zk, "live capture: waiting for an event");
            Bytes packet;
            try {
                // On only around this wait, so a stop request can break off the wait for an event
                // but not a command exchange. Each way out switches it off again.
                zk.interruptible_ = true;
                packet = zk.receive_frame();
                zk.interruptible_ = false;
            } catch (const std::system_error& e) {
                zk.interruptible_ = false;
                if (e.code() == std::errc::interrupted) {
                    say(zk, "live capture: interrupted");
                    continue;  // the flag is looked at now
                }
                if (!is_timeout(e)) throw;
                say(zk, "live capture: no event within the time-out");
                return true;  // an empty item: the consumer may stop now
            }
            // Acknowledged before the content is examined, so a packet that load drops gets its
            // reply too.
            zk.ack_ok();
            load(std::move(packet));
        }
    } catch (...) {
        zk.interruptible_ = false;
        // Still Running means the closing steps haven't been tried yet. Their error is only
        // logged, so the original exception is the one the caller sees.
        if (state_ == State::Running) {
            if (std::exception_ptr e = tear_down()) warn("live capture clean-up failed: " + what_of(e));
        }
        finish();
        throw;
    }
}

}  // namespace talvo::zk
