// Bulk transfer: whole tables read in chunks, buffers written in pieces.

#include <algorithm>
#include <iostream>

#include "zk/base.hpp"
#include "zk/client_detail.hpp"

namespace talvo::zk {

using namespace detail;

namespace {

// The most room made ahead for a table whose size a terminal announced (a punch log of
// 400,000 records).
constexpr std::uint32_t kMaxReserve = 16u << 20;

}  // namespace

// Asks for the table with a prepare request, then returns it either straight from that reply or
// joined from chunks fetched by read_chunk_into. The number in the pair equals the length of the
// returned bytes, since a chunk of any other length than the one asked for is refused. A chunk
// that fails for good throws, so a partial table is not returned.
std::pair<Bytes, std::uint32_t> ZK::read_with_buffer(std::uint16_t command, std::int32_t fct, std::int32_t ext) {
    const std::uint32_t max_chunk = tcp ? 0xFFC0 : 16 * 1024;
    // The request is 11 bytes: a leading 1, the command with its low byte first, then fct and ext
    // as little-endian 32-bit values.
    Bytes prepare(1, '\x01');
    prepare.push_back(static_cast<char>(command & 0xFF));
    prepare.push_back(static_cast<char>((command >> 8) & 0xFF));
    put_u32(prepare, static_cast<std::uint32_t>(fct));
    put_u32(prepare, static_cast<std::uint32_t>(ext));
    log("bulk read: prepare request " + to_hex(prepare));
    const CommandResult result = send_command(CMD_PREPARE_BUFFER, prepare, 1024);
    if (!result.status) throw ZKErrorResponse("RWB Not supported");
    if (result.code == CMD_DATA) {
        // The table came in the reply, cut at its frame.
        log("bulk read: the table came in the reply, " + std::to_string(data_->size()) + " bytes (TCP length " +
            std::to_string(tcp_length_) + ")");
        return {*data_, static_cast<std::uint32_t>(data_->size())};
    }
    // The table size is a 32-bit field that starts after the first byte, so it takes five bytes to
    // hold it.
    if (data_->size() < 5) throw ZKErrorResponse("reply too short for a table size");
    const std::uint32_t size = read_u32(*data_, 1);
    // For example, 100,000 bytes over TCP, in chunks of 65,472, give one full chunk and 34,528
    // bytes after it, so two chunks. Over UDP, in chunks of 16,384, they give six full ones and
    // 1,696 bytes, so seven. A size of 0 gives no chunks and an empty table.
    const std::uint32_t remain = size % max_chunk;
    const std::uint32_t packets = (size - remain) / max_chunk;
    const std::uint32_t chunks = packets + (remain != 0 ? 1 : 0);
    log("bulk read: " + std::to_string(size) + " bytes in " + std::to_string(packets) + " chunks of " +
        std::to_string(max_chunk) + " bytes and " + std::to_string(remain) + " bytes after them");
    // The chunks are assembled in place, in one buffer. The size is only announced: room is
    // made ahead for a table of a usual size at most, the rest grows as the chunks come.
    Bytes out;
    out.reserve(std::min<std::uint32_t>(size, kMaxReserve));
    std::uint32_t start = 0;
    for (std::uint32_t i = 0; i < chunks; ++i) {
        const std::uint32_t part = i < packets ? max_chunk : remain;
        log("bulk read: chunk " + std::to_string(i + 1) + " of " + std::to_string(chunks) + ", " +
            std::to_string(part) + " bytes");
        read_chunk_into(static_cast<std::int32_t>(start), static_cast<std::int32_t>(part), out);
        start += part;
    }
    free_data();
    log("bulk read: " + std::to_string(start) + " bytes read");
    return {std::move(out), start};
}

// Appends exactly size bytes to out, or throws after three unusable replies. An exception from
// sending or receiving is not retried here but goes straight to the caller.
void ZK::read_chunk_into(std::int32_t start, std::int32_t size, Bytes& out) {
    Bytes request;
    put_u32(request, static_cast<std::uint32_t>(start));
    put_u32(request, static_cast<std::uint32_t>(size));
    for (int attempt = 0; attempt < 3; ++attempt) {
        send_command(CMD_READ_BUFFER, request, tcp ? static_cast<std::size_t>(size) + 32 : 1032);
        const std::size_t before = out.size();
        // A chunk that came short or long is asked for again.
        if (recieve_chunk_into(out)) {
            if (out.size() - before == static_cast<std::size_t>(size)) return;
            // Bytes of the wrong count are cut off again, so the next attempt appends at the same
            // place and earlier chunks stay as they were.
            out.resize(before);
        }
        log("bulk read: chunk at " + std::to_string(start) + " of " + std::to_string(size) +
            " bytes came unusable, attempt " + std::to_string(attempt + 1) + " of 3");
    }
    throw ZKErrorResponse("can't read chunk " + std::to_string(start) + ":[" + std::to_string(size) + "]");
}

Bytes ZK::read_chunk(std::int32_t start, std::int32_t size) {
    Bytes out;
    // A negative size is taken as 0 here, because converted to an unsigned type it would ask for
    // an enormous reservation.
    out.reserve(static_cast<std::size_t>(std::max(size, 0)));
    read_chunk_into(start, size, out);
    return out;
}

std::optional<Bytes> ZK::recieve_chunk() {
    Bytes out;
    if (!recieve_chunk_into(out)) return std::nullopt;
    return out;
}

// Works on the reply that the preceding send_command left in response_ and data_, so no other
// command may come between. The chunk is either in that reply or only announced there, with its
// size, and read afterwards.
bool ZK::recieve_chunk_into(Bytes& out) {
    if (response_ == CMD_DATA) {
        // A data reply without a payload counts as a chunk of zero bytes; read_chunk_into then
        // rejects it by its length.
        if (data_) out += *data_;
        return true;
    }
    if (response_ != CMD_PREPARE_DATA) {
        log("bulk read: the chunk reply has code " + std::to_string(response_) + ", neither data nor prepared data");
        return false;
    }
    if (!data_ || data_->size() < 4) return false;
    const std::uint32_t size = get_data_size();
    const std::size_t before = out.size();
    try {
        arm();
        if (tcp) {
            return append_tcp_chunk(
                reader_, size, out,
                [](std::size_t have) { std::cout << "trying to complete broken ACK " << have << " /16" << std::endl; },
                [this](const Bytes& frame) { take_unasked_event(frame); });
        }
        // One deadline for the whole chunk (armed above): a stream of data
        // datagrams cannot keep the read going.
        bool too_long = false;
        // Room for the 8-byte header and 1,024 bytes of data.
        char packet[1032];
        for (;;) {
            const std::size_t n = recv_once(packet, sizeof packet);
            if (n < 8) break;
            const std::uint16_t code = read_u16(ByteView(packet, n), 0);
            if (code == CMD_REG_EVENT) {
                // An event can arrive between the data packets. It is handed on and the read
                // continues, so it neither ends the chunk nor gets mixed into it.
                take_unasked_event(Bytes(packet, n));
                continue;
            }
            if (code == CMD_DATA) {
                // Once the data would pass the announced size, nothing more is appended, but
                // datagrams are still received until another code comes, so the surplus is not
                // left for the next read. With size 1,500, pieces of 1,024 and 476 fit and any
                // further data sets too_long.
                if (too_long || out.size() - before + (n - 8) > size)
                    too_long = true;
                else
                    out.append(packet + 8, n - 8);
                continue;
            }
            // Only an acknowledgement that follows exactly the announced number of bytes completes
            // the chunk.
            if (code != CMD_ACK_OK || too_long || out.size() - before != size) break;
            return true;
        }
        out.resize(before);
        return false;
    } catch (...) {
        // The caller gets its buffer back at the old length, and the connection is marked broken
        // because the read stopped at an unknown point of the reply.
        out.resize(before);
        mark_broken();
        throw;
    }
}

Bytes ZK::recieve_raw_data(std::size_t size) {
    try {
        arm();
        return reader_.take(size);
    } catch (...) {
        mark_broken();
        throw;
    }
}

// Returns true or throws; a refusal is not reported as false. The same holds for send_chunk.
bool ZK::free_data() {
    if (!send_command(CMD_FREE_DATA).status) throw ZKErrorResponse("can't free data");
    return true;
}

bool ZK::send_chunk(const Bytes& command_string) {
    if (!send_command(CMD_DATA, command_string).status) throw ZKErrorResponse("Can't send chunk");
    return true;
}

// The order is fixed: free the buffer, announce the total size, then send the pieces in sequence.
// A buffer of 2,500 bytes goes out as two pieces of 1,024 and one of 452; an empty one is
// announced with size 0 and no piece follows. The first refusal throws and leaves the rest unsent.
void ZK::_send_with_buffer(const Bytes& buffer) {
    constexpr std::size_t max_chunk = 1024;
    const std::size_t size = buffer.size();
    free_data();
    Bytes announce;
    put_u32(announce, static_cast<std::uint32_t>(size));
    if (!send_command(CMD_PREPARE_DATA, announce).status) throw ZKErrorResponse("Can't prepare data");
    const std::size_t remain = size % max_chunk;
    const std::size_t packets = (size - remain) / max_chunk;
    std::size_t start = 0;
    for (std::size_t i = 0; i < packets; ++i) {
        send_chunk(buffer.substr(start, max_chunk));
        start += max_chunk;
    }
    if (remain != 0) send_chunk(buffer.substr(start, remain));
}

}  // namespace talvo::zk
