// Live event capture: punches as they happen.

#include <iostream>

#include "zk/base.hpp"
#include "zk/client_detail.hpp"
#include "zk/events.hpp"

namespace talvo::zk {

using namespace detail;

// Sends nothing to the terminal; the set-up waits for the first call of next(). The capture keeps
// a pointer to this client, which must outlive it.
LiveCapture ZK::live_capture(double new_timeout) { return LiveCapture(*this, new_timeout); }

// A stop asked for from here on (even during the set-up) is kept.
LiveCapture::LiveCapture(ZK& zk, double new_timeout) : zk_(&zk), new_timeout_(new_timeout) {
    zk.end_live_capture = false;
}

// The records are kept as offsets into packet_, so they stay valid when the packet's bytes move to
// a new address.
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
    // Without a client the source's destructor and next() do nothing, so only the new object
    // closes the capture.
    other.zk_ = nullptr;
    other.state_ = State::Ended;
}

LiveCapture::~LiveCapture() {
    if (zk_ == nullptr) return;
    if (state_ == State::Running) {
        // Dropped before it stopped: close it anyway, quietly.
        if (std::exception_ptr e = tear_down()) warn("live capture clean-up failed: " + what_of(e));
    }
    // In state Created nothing was set up, so the client is left alone.
    if (state_ != State::Created) finish();
}

// Switching event keeping off also empties the queue, so next() calls this on a normal stop only
// after the queue has been drained.
void LiveCapture::finish() {
    state_ = State::Ended;
    zk_->keep_events(false);
    zk_->interruptible_ = false;
}

// Runs with the state already Running, so a failure at any step makes next() call tear_down, which
// undoes only what the two flags record. The new time-out comes last and so does not govern the
// set-up commands.
void LiveCapture::set_up() {
    ZK& zk = *zk_;
    say(zk, "live capture: setting up");
    // From here on an event that arrives while a reply is awaited is kept.
    zk.keep_events(true);
    was_enabled_ = zk.is_enabled;
    users_ = zk.get_users();
    zk.cancel_capture();
    zk.verify_user();
    if (!was_enabled_) {
        zk.enable_device();
        enabled_by_us_ = true;
    }
    // Whatever its reply, the terminal may have taken the registration.
    registered_ = true;
    zk.reg_event(EF_ATTLOG);
    zk.set_recv_timeout(new_timeout_);
}

// Leaves the state at Closed first, so neither the destructor nor the handler in next() runs it
// again. Event keeping stays on, because events can still arrive while these commands await their
// replies; next() hands those over afterwards. The failure is returned, not thrown, so each caller
// can rethrow it or only warn.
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

// Replaces the current packet and its records, so it may be called only once those are all handed
// out; next() checks for that first.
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
    // The header length, found by subtraction: 16 on TCP, 8 on UDP. Two 52-byte records in a TCP
    // packet are stored as (16, 52) and (68, 52).
    const std::size_t base = packet.size() - p.payload.size();
    packet_ = std::move(packet);
    const ByteView payload = ByteView(packet_).substr(base);
    records_.clear();
    next_record_ = 0;
    for (ByteView r : split_live_records(payload))
        records_.emplace_back(base + static_cast<std::size_t>(r.data() - payload.data()), r.size());
    return !records_.empty();
}

// True with an item is a punch, true with an empty item is a time-out, and false is the end. An
// exception also ends the capture, and later calls return false.
bool LiveCapture::next(std::optional<Attendance>& item) {
    item.reset();
    if (zk_ == nullptr || state_ == State::Ended) return false;
    ZK& zk = *zk_;
    try {
        if (state_ == State::Created) {
            state_ = State::Running;
            set_up();
        }
        for (;;) {
            if (next_record_ < records_.size()) {
                // The index moves on before decoding. A record that fails to decode throws, which
                // ends the whole capture.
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
            // Looked at only when no record is pending, so a stop never cuts a packet short. A
            // rethrown failure reaches the handler below with the state Closed, and the tear-down
            // is not repeated.
            if (zk.end_live_capture) {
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
            // Acknowledged before it is parsed, so even a packet that load drops or fails on has
            // been answered.
            zk.ack_ok();
            load(std::move(packet));
        }
    } catch (...) {
        zk.interruptible_ = false;
        if (state_ == State::Running) {
            // A clean-up failure is only reported, so the caller receives the error that ended the
            // capture.
            if (std::exception_ptr e = tear_down()) warn("live capture clean-up failed: " + what_of(e));
        }
        finish();
        throw;
    }
}

}  // namespace talvo::zk
