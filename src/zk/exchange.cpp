// The command exchange: packets and their checksum, one command and its
// reply, and the events a terminal pushes while a reply is awaited.

#include <algorithm>

#include "zk/base.hpp"
#include "zk/client_detail.hpp"

namespace talvo::zk {

using namespace detail;

Bytes ZK::create_checksum(const Bytes& p) {
    std::uint32_t sum = 0;
    std::size_t i = 0;
    for (; i + 1 < p.size(); i += 2) {
        sum += read_u16(p, i);
        if (sum > ZK_USHRT_MAX) sum -= ZK_USHRT_MAX;
    }
    if (i < p.size()) sum += static_cast<std::uint8_t>(p[i]);
    while (sum > ZK_USHRT_MAX) sum -= ZK_USHRT_MAX;
    std::int64_t c = -static_cast<std::int64_t>(sum) - 1;
    while (c < 0) c += ZK_USHRT_MAX;
    Bytes out;
    put_u16(out, static_cast<std::uint16_t>(c));
    return out;
}

Bytes ZK::create_header(std::uint16_t command, const Bytes& command_string, std::uint16_t session_id,
                        std::uint16_t reply_id) {
    // The checksum covers the header with the reply id passed in.
    Bytes for_sum;
    for_sum.reserve(8 + command_string.size());
    put_u16(for_sum, command);
    put_u16(for_sum, 0);
    put_u16(for_sum, session_id);
    put_u16(for_sum, reply_id);
    for_sum += command_string;
    std::uint32_t next = static_cast<std::uint32_t>(reply_id) + 1;
    if (next >= ZK_USHRT_MAX) next -= ZK_USHRT_MAX;
    Bytes buf;
    buf.reserve(for_sum.size());
    put_u16(buf, command);
    buf += create_checksum(for_sum);
    put_u16(buf, session_id);
    put_u16(buf, static_cast<std::uint16_t>(next));
    buf.append(for_sum, 8);
    return buf;
}

Bytes ZK::create_tcp_top(const Bytes& packet) {
    Bytes top;
    top.reserve(8 + packet.size());
    put_u16(top, MACHINE_PREPARE_DATA_1);
    put_u16(top, MACHINE_PREPARE_DATA_2);
    put_u32(top, static_cast<std::uint32_t>(packet.size()));
    return top + packet;
}

std::uint32_t ZK::test_tcp_top(const Bytes& packet) {
    if (packet.size() <= 8) return 0;
    if (read_u16(packet, 0) == MACHINE_PREPARE_DATA_1 && read_u16(packet, 2) == MACHINE_PREPARE_DATA_2)
        return read_u32(packet, 4);
    return 0;
}

// ---------------------------------------------------------------------------
// The command exchange

CommandResult ZK::send_command(std::uint16_t command, const Bytes& command_string, std::size_t response_size) {
    if (command != CMD_CONNECT && command != CMD_AUTH && !is_connect)
        throw ZKErrorConnection("instance are not connected.");
    const Bytes packet = create_header(command, command_string, session_id_, reply_id_);
    const std::uint16_t sent_id = read_u16(packet, 6);
    const std::size_t base = tcp ? 8 : 0;
    Bytes reply;
    try {
        // One deadline for the whole wait: frames that are not the reply
        // cannot stretch it.
        arm();
        send_all(tcp ? create_tcp_top(packet) : packet);
        for (;;) {
            if (tcp) {
                // The reply is read by its frame: a reply split over several
                // segments is completed, and bytes of a following packet stay
                // for the next read.
                reply = reader_.read_frame();
            } else {
                // Room for a whole event datagram; a reply is cut to what
                // the caller asked for below.
                reply.resize(std::max<std::size_t>(response_size, 1032));
                reply.resize(recv_once(reply.data(), reply.size()));
            }
            if (reply.size() < base + 8) break;  // fails below
            const std::uint16_t code = read_u16(reply, base);
            if (code == CMD_REG_EVENT) {
                // The terminal pushed an event before answering.
                take_unasked_event(std::move(reply));
                continue;
            }
            const std::uint16_t id = read_u16(reply, base + 6);
            if (id != sent_id) {
                log("skipped a packet with reply id " + std::to_string(id) + " while waiting for the reply to " +
                    std::to_string(sent_id));
                continue;
            }
            break;
        }
        if (!tcp) reply.resize(std::min(reply.size(), std::max<std::size_t>(response_size, 1)));
    } catch (const ZKNetworkError& e) {
        fail_network(e.what());
    } catch (const std::system_error& e) {
        fail_network(e.what());
    }
    if (reply.size() < base + 8) fail_network(tcp ? "TCP packet invalid" : "reply too short for a packet header");
    for (int i = 0; i < 4; ++i) header_[i] = read_u16(reply, base + 2 * i);
    response_ = header_[0];
    reply_id_ = header_[3];
    data_ = reply.substr(base + 8);
    data_recv_ = reply.substr(base);
    if (tcp) {
        tcp_length_ = test_tcp_top(reply);
        tcp_data_recv_ = std::move(reply);
    }
    const bool ok = response_ == CMD_ACK_OK || response_ == CMD_PREPARE_DATA || response_ == CMD_DATA;
    return {ok, response_};
}

void ZK::ack_ok() {
    const Bytes packet = create_header(CMD_ACK_OK, {}, session_id_, ZK_USHRT_MAX - 1);
    try {
        send_all(tcp ? create_tcp_top(packet) : packet);
    } catch (const std::system_error& e) {
        fail_network(e.what());
    }
}

std::uint32_t ZK::get_data_size() const {
    if (response_ != CMD_PREPARE_DATA) return 0;
    if (!data_ || data_->size() < 4) throw ZKErrorResponse("reply too short for a data size");
    return read_u32(*data_, 0);
}

// ---------------------------------------------------------------------------
// Events pushed while a reply was awaited

void ZK::take_unasked_event(Bytes frame) {
    ack_ok();
    if (!keep_events_) {
        log("dropped an event the terminal sent while no live capture was running");
        return;
    }
    if (events_.size() >= kMaxQueuedEvents) {
        log("dropped an event: " + std::to_string(events_.size()) + " events already wait for the live capture");
        return;
    }
    events_.push_back(std::move(frame));
}

std::optional<Bytes> ZK::next_queued_event() {
    if (events_.empty()) return std::nullopt;
    Bytes frame = std::move(events_.front());
    events_.pop_front();
    return frame;
}

void ZK::keep_events(bool on) {
    keep_events_ = on;
    if (!on) events_.clear();
}

}  // namespace talvo::zk
