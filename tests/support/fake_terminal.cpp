/*
 * Runs a scripted ZK terminal on its own threads: one accepts TCP connections, one serves each
 * connection, and one more handles UDP when it is configured. A request is read, parsed and
 * recorded, then passes through answer(), which applies the matching faults, gets replies from
 * dispatch() and lays them out as the exact byte strings to write. mu_ guards the state, the log
 * and the connection tables, while write_mu_ serialises TCP writes; where both are held, mu_ is
 * taken first. cv_ signals answered packets, closed connections and stopping, so tests can wait
 * instead of sleeping.
 */
#include "fake_terminal.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace talvo::test {

namespace zkwire {

// Low byte first whatever the host order: 0x2A5C becomes the bytes 5C 2A.
std::string le16(std::uint16_t v) {
    std::string s(2, '\0');
    s[0] = static_cast<char>(v & 0xFF);
    s[1] = static_cast<char>(v >> 8);
    return s;
}

std::string le32(std::uint32_t v) { return le16(static_cast<std::uint16_t>(v & 0xFFFF)) + le16(static_cast<std::uint16_t>(v >> 16)); }

// Uses at(), so an offset past the end throws std::out_of_range; callers check the length first.
// The casts to unsigned char stop bytes from 0x80 up being sign-extended into the other half of
// the word.
std::uint16_t rd16(const std::string& b, std::size_t off) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(b.at(off)) |
                                      (static_cast<unsigned char>(b.at(off + 1)) << 8));
}

std::uint32_t rd32(const std::string& b, std::size_t off) {
    return rd16(b, off) | (static_cast<std::uint32_t>(rd16(b, off + 2)) << 16);
}

namespace {

// The plain sum of the little-endian words of `bytes` (an odd last byte is a
// word of its own), four words at a time so that large packets cost little.
std::uint64_t word_sum(const char* bytes, std::size_t n) {
    // Masks out two 16-bit words, each with 16 spare bits above it. Lane a adds words 0 and 2 of
    // the eight bytes, b words 1 and 3. After 32768 steps a lane holds at most 32768 * 65535 =
    // 2147450880, which fits in 32 bits.
    constexpr std::uint64_t lanes = 0x0000FFFF0000FFFFULL;
    std::uint64_t sum = 0;
    std::size_t i = 0;
    while (n - i >= 8) {
        // At most 32768 steps per round keep each 32-bit lane from overflowing.
        std::uint64_t a = 0, b = 0;
        for (std::size_t steps = 0; steps < 32768 && n - i >= 8; ++steps, i += 8) {
            std::uint64_t v;
            std::memcpy(&v, bytes + i, 8);  // little-endian host
            a += v & lanes;
            b += (v >> 16) & lanes;
        }
        sum += (a & 0xFFFFFFFFULL) + (a >> 32) + (b & 0xFFFFFFFFULL) + (b >> 32);
    }
    // Takes the up to seven bytes left over. With an odd count the last byte is added as the low
    // half of a word, as if a zero byte followed it.
    for (; i < n; i += 2) {
        std::uint32_t word = static_cast<unsigned char>(bytes[i]);
        if (i + 1 < n) word |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
        sum += word;
    }
    return sum;
}

}  // namespace

std::uint16_t checksum(const std::string& bytes) {
    return static_cast<std::uint16_t>(65534 - (word_sum(bytes.data(), bytes.size()) % 65535));
}

namespace {

// Adds up the header fields as numbers instead of building a second buffer to sum. This equals
// checksum() over the packet with a zero checksum field, because the payload starts at the even
// offset 8 and its words stay aligned. For code 2000, session 10844, checksum reply id 1 and no
// payload the sum is 12845, and the checksum 52689.
void append_packet(std::string& out, std::uint16_t code, std::uint16_t session_id, std::uint16_t reply_id,
                   const std::string& payload, std::uint16_t checksum_reply_id) {
    const std::uint64_t sum = std::uint64_t{code} + session_id + checksum_reply_id + word_sum(payload.data(), payload.size());
    out += le16(code);
    out += le16(static_cast<std::uint16_t>(65534 - (sum % 65535)));
    out += le16(session_id);
    out += le16(reply_id);
    out += payload;
}

}  // namespace

std::string packet(std::uint16_t code, std::uint16_t session_id, std::uint16_t reply_id, const std::string& payload,
                   std::uint16_t checksum_reply_id) {
    std::string out;
    out.reserve(8 + payload.size());
    append_packet(out, code, session_id, reply_id, payload, checksum_reply_id);
    return out;
}

// The length field counts the packet without these 8 bytes, so an 8-byte packet gives a 16-byte
// frame. Read back as words, the first four bytes are the 0x5050 and 0x7D82 that serve_tcp() tests
// for.
std::string tcp_frame(const std::string& packet) {
    std::string out;
    out.reserve(8 + packet.size());
    out.append("\x50\x50\x82\x7d", 4);
    out += le32(static_cast<std::uint32_t>(packet.size()));
    out += packet;
    return out;
}

// Reverses the 32 key bits, adds the session id and mixes bytes 1 to 3 of the sum into the answer;
// byte 0 is not used. Key 1 with session 0x2A5C gives 0x80000000 + 0x2A5C = 0x80002A5C, and so the
// bytes 61 FD 32 53.
std::string commkey(std::uint32_t key, std::uint16_t session_id) {
    std::uint32_t reversed = 0;
    for (int i = 0; i < 32; ++i)
        if (key & (1U << i)) reversed |= 1U << (31 - i);
    const std::uint32_t k = reversed + session_id;  // wraps at 2^32
    auto byte = [k](int i) { return static_cast<unsigned char>(k >> (8 * i)); };
    std::string out(4, '\0');
    out[0] = static_cast<char>(byte(2) ^ 0x61);
    out[1] = static_cast<char>(byte(3) ^ 0x7D);
    out[2] = static_cast<char>(0x32);
    out[3] = static_cast<char>(byte(1) ^ 0x79);
    return out;
}

}  // namespace zkwire

using namespace zkwire;

namespace {

// `base` is where the packet header starts: 8 in a TCP frame, 0 in a datagram. Input too short for
// a header keeps only its raw bytes, with command 0 and checksum_ok false, so that it can still be
// logged.
FakeTerminal::Packet parse_packet(const std::string& raw, std::size_t base, bool udp) {
    FakeTerminal::Packet p;
    p.udp = udp;
    p.raw = raw;
    if (raw.size() < base + 8) return p;
    p.command = rd16(raw, base);
    p.checksum = rd16(raw, base + 2);
    p.session_id = rd16(raw, base + 4);
    p.reply_id = rd16(raw, base + 6);
    p.payload = raw.substr(base + 8);
    // The client computes the checksum with the reply id it had before advancing, and the step
    // before 0 is 65534, not 65535. A connect with session 0 and reply id 0 therefore sums 1000 +
    // 65534 = 66534, which leaves 999 mod 65535 and gives checksum 64535.
    const std::uint16_t before = p.reply_id == 0 ? 65534 : static_cast<std::uint16_t>(p.reply_id - 1);
    const std::string for_sum = le16(p.command) + le16(0) + le16(p.session_id) + le16(before) + p.payload;
    p.checksum_ok = checksum(for_sum) == p.checksum;
    return p;
}

// `n` is the total size wanted in `buf`, not a count of further bytes, so a caller can read a
// header and then extend the same buffer to the full frame. It never reads past `n`: the next
// frame stays in the socket. False means end of stream or an error.
bool recv_exact(int fd, std::string& buf, std::size_t n) {
    char tmp[65536];
    while (buf.size() < n) {
        ssize_t got = ::recv(fd, tmp, std::min(sizeof tmp, n - buf.size()), 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        buf.append(tmp, static_cast<std::size_t>(got));
    }
    return true;
}

bool send_all(int fd, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // send() may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a
        // closed peer into an error return; without it SIGPIPE would by default end the whole test
        // process.
        ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// The leading total leaves out its own four bytes: two 28-byte records give the value 56 in a
// 60-byte table. No records give four zero bytes, which is still a valid table and not a refusal.
std::string table_bytes(const std::vector<std::string>& records) {
    std::size_t size = 0;
    for (const auto& r : records) size += r.size();
    std::string out;
    out.reserve(4 + size);
    out += le32(static_cast<std::uint32_t>(size));
    for (const auto& r : records) out += r;
    return out;
}

}  // namespace

FakeTerminal::FakeTerminal() : FakeTerminal(Config{}) {}

FakeTerminal::FakeTerminal(Config config) : config_(std::move(config)) { start(); }

void FakeTerminal::start() {
    // Writing to this pipe wakes the accept and UDP threads out of poll(); stop() closes it, so
    // each start needs a new one.
    if (::pipe(wake_) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    if (::inet_pton(AF_INET, config_.address.c_str(), &addr.sin_addr) != 1)
        throw std::invalid_argument("fake terminal: not an IPv4 address: " + config_.address);
    addr.sin_port = htons(config_.port);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 16) != 0)
        throw std::system_error(errno, std::generic_category(), "fake terminal listen on " + config_.address);
    // With port 0 the system chose the port at bind time. Reading it back gives port() its value
    // and lets the UDP socket take the same number.
    socklen_t len = sizeof addr;
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    if (config_.udp) {
        udp_fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        addr.sin_port = htons(port_);
        if (::bind(udp_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
            throw std::system_error(errno, std::generic_category(), "fake terminal udp bind");
        udp_thread_ = std::thread([this] { serve_udp(); });
    }
    accept_thread_ = std::thread([this] { accept_loop(); });
}

// Must not be called from a handler: stop() takes mu_, which the handler's caller already holds,
// and joins the serving threads.
void FakeTerminal::move_to(const std::string& address, std::uint16_t port) {
    stop();
    {
        std::lock_guard<std::mutex> lock(mu_);
        // Cleared after the old threads have been joined and before new ones start; otherwise
        // pause() would return false at once and the accept loop would drop its first connection.
        stopping_ = false;
    }
    config_.address = address;
    config_.port = port;
    start();
}

FakeTerminal::~FakeTerminal() { stop(); }

void FakeTerminal::stop() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        // A repeated call does nothing, so the destructor may follow an explicit stop().
        if (stopping_) return;
        stopping_ = true;
        // shutdown() makes a blocked recv() return but leaves the descriptor open. Closing it
        // stays with the thread that serves the connection.
        for (int fd : conn_fds_) ::shutdown(fd, SHUT_RDWR);
    }
    cv_.notify_all();
    // The byte is never read back, so the pipe stays readable and this one write wakes both
    // polling threads.
    char c = 1;
    [[maybe_unused]] auto w = ::write(wake_[1], &c, 1);
    if (accept_thread_.joinable()) accept_thread_.join();
    if (udp_thread_.joinable()) udp_thread_.join();
    // The accept and UDP threads add to threads_, so they are joined before the list is taken. The
    // joins run without the lock because the connection threads need mu_ to finish. Nothing is
    // added after this point, as each place that adds a thread checks stopping_ under the lock.
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(mu_);
        threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
    ::close(listen_fd_);
    if (udp_fd_ >= 0) ::close(udp_fd_);
    ::close(wake_[0]);
    ::close(wake_[1]);
    listen_fd_ = udp_fd_ = wake_[0] = wake_[1] = -1;
}

// A handler runs inside answer() with mu_ held. It must use `state` directly: with_state(), push()
// or on() would lock the same non-recursive mutex again.
void FakeTerminal::on(std::uint16_t command, Handler handler) {
    std::lock_guard<std::mutex> lock(mu_);
    handlers_[command] = std::move(handler);
}

void FakeTerminal::add_fault(Fault fault) {
    std::lock_guard<std::mutex> lock(mu_);
    faults_.push_back(std::move(fault));
}

void FakeTerminal::clear_faults() {
    std::lock_guard<std::mutex> lock(mu_);
    faults_.clear();
}

// Does not notify cv_: the packet is still in unanswered_, so wait_for() would not show it yet.
// answered() does the waking.
std::uint64_t FakeTerminal::record(Packet p) {
    std::lock_guard<std::mutex> lock(mu_);
    const std::uint64_t seq = next_seq_++;
    p.at = std::chrono::steady_clock::now();
    received_.push_back(std::move(p));
    received_seq_.push_back(seq);
    unanswered_.insert(seq);
    return seq;
}

void FakeTerminal::answered(std::uint64_t seq) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        unanswered_.erase(seq);
    }
    cv_.notify_all();
}

std::vector<FakeTerminal::Packet> FakeTerminal::received() const {
    std::lock_guard<std::mutex> lock(mu_);
    return received_;
}

std::vector<std::uint16_t> FakeTerminal::commands() const {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::uint16_t> out;
    for (const auto& p : received_) out.push_back(p.command);
    return out;
}

// Leaves unanswered_ alone. A packet still being answered is removed from there later by its
// number, even though its log entry is gone.
void FakeTerminal::clear_received() {
    std::lock_guard<std::mutex> lock(mu_);
    received_.clear();
    received_seq_.clear();
}

// The predicate runs with mu_ held, so it must judge by its argument and not call received() or
// another locking method. It gets a fresh, filtered copy on each wake-up, and its last result is
// returned at the time-out.
bool FakeTerminal::wait_for(const std::function<bool(const std::vector<Packet>&)>& pred, int timeout_ms) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
        std::vector<Packet> done;
        for (std::size_t i = 0; i < received_.size(); ++i)
            if (!unanswered_.count(received_seq_[i])) done.push_back(received_[i]);
        return pred(done);
    });
}

int FakeTerminal::tcp_connections() const {
    std::lock_guard<std::mutex> lock(mu_);
    return tcp_connections_;
}

bool FakeTerminal::write_locked(int fd, std::uint64_t conn, const std::string& bytes) {
    auto it = conn_numbers_.find(fd);
    if (it == conn_numbers_.end() || it->second != conn) return false;  // closed (the number may be reused)
    // mu_ is already held here. Code holding write_mu_ must therefore not go on to take mu_, or
    // the two threads could block each other.
    std::lock_guard<std::mutex> wlock(write_mu_);
    return send_all(fd, bytes);
}

int FakeTerminal::push(std::uint16_t code, const std::string& payload, std::size_t piece) {
    std::map<int, std::uint64_t> conns;
    std::string frame;
    {
        std::lock_guard<std::mutex> lock(mu_);
        // The sessions open now are the ones that get the event and are counted; one accepted
        // between two pieces is left out, since it would receive a frame without its start.
        conns = conn_numbers_;
        frame = tcp_frame(packet(code, state.session_id, 0, payload, 0));
    }
    const std::size_t step = piece ? piece : frame.size();
    for (std::size_t off = 0; off < frame.size(); off += step) {
        if (off > 0 && !pause(config_.split_pause_ms)) break;
        // Under the lock: a connection closed meanwhile is skipped, never
        // written to under a descriptor number that was handed out again.
        std::lock_guard<std::mutex> lock(mu_);
        for (auto& [fd, conn] : conns) write_locked(fd, conn, frame.substr(off, step));
    }
    return static_cast<int>(conns.size());
}

// Waits before the first write, so the first event comes `every_ms` after the answer. Ends when
// the terminal stops, the connection is gone or a write fails.
void FakeTerminal::stream_events(int fd, std::uint64_t conn, std::string frame, int every_ms) {
    while (pause(every_ms)) {
        std::lock_guard<std::mutex> lock(mu_);
        if (!write_locked(fd, conn, frame)) return;
    }
}

// The count runs from construction and is not reset by move_to(), so `n` includes connections
// closed before a move.
bool FakeTerminal::wait_closed(int n, int timeout_ms) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return closed_connections_ >= n; });
}

// Sleeps on cv_ so that stop() can cut the wait short. The lock is released during the wait, but
// the caller must not hold mu_ on entry.
bool FakeTerminal::pause(int ms) {
    std::unique_lock<std::mutex> lock(mu_);
    return !cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return stopping_; });
}

// Takes no lock because dispatch() calls it with mu_ held. A raw table is returned as it is, so it
// must contain its own 4-byte total; the record lists get theirs from table_bytes(). The punch log
// is matched whatever the function code.
std::optional<std::string> FakeTerminal::table_for(std::uint16_t command, std::int32_t fct) const {
    auto it = state.tables.find({command, fct});
    if (it != state.tables.end()) return it->second;
    if (command == kUserTempRrq && fct == kFctUser) return table_bytes(state.users);
    if (command == kAttLogRrq) return table_bytes(state.punches);
    if (command == kDbRrq && fct == kFctFingerTmp) return table_bytes(state.templates);
    return std::nullopt;
}

// Built-in answers; runs with the lock held.
std::vector<FakeTerminal::Reply> FakeTerminal::dispatch(const Packet& p) {
    // Checked first, so a registered handler replaces the built-in answer, including those of the
    // session commands and the bulk transfer.
    if (auto it = handlers_.find(p.command); it != handlers_.end()) return it->second(*this, p);
    State& s = state;
    switch (p.command) {
        case kConnect:
            ++s.connects;
            // Tests whether a key is set, not its value: a comm key of 0 still demands
            // authentication.
            return {{s.comm_key ? kAckUnauth : kAckOk, ""}};
        case kAuth: {
            const bool good = !s.refuse_auth && p.payload == commkey(s.comm_key.value_or(0), s.session_id);
            return {{good ? kAckOk : kAckUnauth, ""}};
        }
        case kExit:
            ++s.exits;
            return {{kAckOk, ""}};
        case kEnableDevice:
        case kDisableDevice:
            s.enabled = p.command == kEnableDevice;
            return {{kAckOk, ""}};
        case kPrepareBuffer: {
            if (p.payload.size() < 11) return {{kAckError, ""}};
            // The read command is at offset 1 and the function code at offset 3; the first byte
            // and the last four are not used. A user table read thus carries 09 00 followed by 05
            // 00 00 00.
            auto table = table_for(rd16(p.payload, 1), static_cast<std::int32_t>(rd32(p.payload, 3)));
            if (!table) return {{kAckError, ""}};
            // A small enough table goes out in the reply itself, and `prepared` keeps whatever it
            // held before. Otherwise the client gets the size in a 9-byte reply and fetches the
            // bytes with kReadBuffer.
            if (s.inline_max && table->size() <= *s.inline_max) return {{kData, *table}};
            const auto size = static_cast<std::uint32_t>(table->size());
            s.prepared = std::move(*table);
            return {{kAckOk, std::string(1, '\0') + le32(size) + le32(0)}};
        }
        case kReadBuffer: {
            if (p.payload.size() < 8 || !s.prepared) return {{kAckError, ""}};
            const std::size_t start = rd32(p.payload, 0), size = rd32(p.payload, 4);
            const std::string_view all(*s.prepared);
            // substr() throws for a start past the end, so such a read gets an empty chunk; one
            // that runs over the end is shortened. The buffer stays prepared, so the same range
            // can be read again.
            const std::string_view chunk = start < all.size() ? all.substr(start, size) : std::string_view();
            if (s.chunk_mode == ChunkMode::Inline) return {{kData, std::string(chunk)}};
            std::vector<Reply> out{{kPrepareData, le32(static_cast<std::uint32_t>(chunk.size())) + le32(0)}};
            // At least 1, or a data_packet_max of 0 would loop forever. A 100-byte chunk with a
            // maximum of 40 goes out as the announcement, data packets of 40, 40 and 20 bytes, and
            // the final acknowledgement.
            const std::size_t step = std::max<std::size_t>(1, s.data_packet_max);
            for (std::size_t off = 0; off < chunk.size(); off += step)
                out.push_back({kData, std::string(chunk.substr(off, step))});
            out.push_back({kAckOk, ""});
            return out;
        }
        case kFreeData:
            ++s.free_count;
            s.prepared.reset();
            return {{kAckOk, ""}};
        case kPrepareData:
            if (p.payload.size() < 4) return {{kAckError, ""}};
            // The announced size is only stored for tests to look at; kData appends what it gets
            // without comparing against it.
            s.write_size = rd32(p.payload, 0);
            s.write_buffer.clear();
            return {{kAckOk, ""}};
        case kData:
            s.write_buffer += p.payload;
            return {{kAckOk, ""}};
        case kAckOk:
            return {};  // an acknowledgement is not answered
        default:
            return {{s.default_code, ""}};
    }
}

FakeTerminal::Answer FakeTerminal::answer(const Packet& p, bool udp) {
    Answer a;
    std::vector<Fault> active;
    std::vector<Reply> replies;
    std::uint16_t session_id = 0;
    {
        std::lock_guard<std::mutex> lock(mu_);
        // Each matching fault keeps its own count, even when another one decides the answer. With
        // skip 1 and times 2 the first match passes, the second and third are spoiled and the
        // fourth passes again. Copies go into `active`, since the list may change once the lock is
        // released.
        for (auto& f : faults_) {
            if (f.command != kAnyCommand && f.command != p.command) continue;
            ++f.seen;
            if (f.seen > f.skip && (f.times < 0 || f.seen <= f.skip + f.times)) active.push_back(f);
        }
        auto has = [&](FaultKind k) {
            return std::any_of(active.begin(), active.end(), [k](const Fault& f) { return f.kind == k; });
        };
        // Returns before dispatch(), so a silenced command leaves the terminal's state untouched.
        // A refused one does too.
        if (has(FaultKind::Silent)) {
            a.silent = true;
            return a;
        }
        auto refuse = std::find_if(active.begin(), active.end(), [](const Fault& f) { return f.kind == FaultKind::Refuse; });
        if (refuse != active.end())
            replies = {{refuse->value ? static_cast<std::uint16_t>(refuse->value) : kAckError, ""}};
        else
            replies = dispatch(p);
        session_id = state.session_id;
    }
    if (replies.empty()) {
        // Nothing to answer (an acknowledgement): a close or reset still happens.
        for (const auto& f : active) {
            if (f.kind == FaultKind::Close) a.close_after = true;
            if (f.kind == FaultKind::Reset) a.reset_after = true;
        }
        a.silent = !a.close_after && !a.reset_after;
        return a;
    }
    // The packet that carries the data: the last data packet, else the first.
    Reply* carrier = &replies.front();
    // With several data packets the length faults hit the last one. They act before the packets
    // are built, so lengths and checksums match the altered payload while the size announced in
    // kPrepareData no longer does.
    for (auto& r : replies)
        if (r.code == kData) carrier = &r;
    std::uint16_t reply_delta = 0;
    bool bad_sum = false, bad_top = false;
    enum { PerPacket, Whole, Cut } layout = PerPacket;
    std::vector<std::size_t> cuts;
    // Faults apply in the order they were added: delays and reply id offsets add up, while for the
    // layout and the cuts the last one wins.
    for (const auto& f : active) {
        switch (f.kind) {
            case FaultKind::Delay: a.delay_ms += f.value; break;
            case FaultKind::Close: a.close_after = true; cuts = {static_cast<std::size_t>(f.value)}; break;
            case FaultKind::Reset: a.reset_after = true; cuts = {static_cast<std::size_t>(f.value)}; break;
            case FaultKind::Split: layout = Cut; cuts = f.cuts; a.pause_between = true; break;
            case FaultKind::SplitPackets: layout = PerPacket; a.pause_between = true; break;
            case FaultKind::Coalesce: layout = Whole; break;
            case FaultKind::ShortPayload:
                carrier->payload.resize(carrier->payload.size() - std::min<std::size_t>(carrier->payload.size(), f.value));
                break;
            case FaultKind::LongPayload: carrier->payload.append(static_cast<std::size_t>(f.value), '\xEE'); break;
            case FaultKind::WrongReplyId: reply_delta = static_cast<std::uint16_t>(reply_delta + f.value); break;
            case FaultKind::WrongChecksum: bad_sum = true; break;
            case FaultKind::BadTopHeader: bad_top = true; break;
            case FaultKind::EventsKeepComing:
                a.stream_every_ms = std::max(1, f.value);
                a.stream_event = packet(f.event_code, session_id, 0, f.payload, 0);
                if (!udp) a.stream_event = tcp_frame(a.stream_event);
                break;
            default: break;
        }
    }
    std::vector<std::string> wire;
    for (const auto& r : replies) {
        const auto rid = static_cast<std::uint16_t>(p.reply_id + reply_delta);
        // Built in place, top header first over TCP: one copy of the payload.
        std::string w;
        w.reserve(16 + r.payload.size());
        if (!udp) {
            w.append("\x50\x50\x82\x7d", 4);
            w += le32(static_cast<std::uint32_t>(8 + r.payload.size()));
        }
        const std::size_t at = w.size();
        // The shifted reply id is also the one summed, so WrongReplyId alone leaves a valid
        // checksum and tests just the id.
        append_packet(w, r.code, session_id, rid, r.payload, rid);
        if (bad_sum) {
            // `at` is the start of the packet behind any top header, which puts the checksum at
            // bytes 2 and 3 from there.
            w[at + 2] = static_cast<char>(~w[at + 2]);
            w[at + 3] = static_cast<char>(~w[at + 3]);
        }
        wire.push_back(std::move(w));
    }
    // Done before the unasked packets are inserted, so the damage falls on the answer's own first
    // packet and not on an event placed ahead of it.
    if (bad_top && !udp) wire.front()[0] = 'X';
    for (const auto& f : active) {
        const auto wrap = [udp](const std::string& pk) { return udp ? pk : tcp_frame(pk); };
        const std::string event = wrap(packet(f.event_code, session_id, 0, f.payload, 0));
        if (f.kind == FaultKind::EventBefore) {
            // The position is clamped to the list: in a five-packet answer value 2 puts the event
            // third, and value 9 puts it last. Packets inserted by earlier faults count as well.
            wire.insert(wire.begin() + std::min<std::ptrdiff_t>(std::max(0, f.value), std::ssize(wire)), event);
        } else if (f.kind == FaultKind::EventAfter) {
            wire.push_back(event);
        } else if (f.kind == FaultKind::StaleBefore) {
            const auto stale = static_cast<std::uint16_t>(p.reply_id + reply_delta - 1);
            wire.insert(wire.begin(), wrap(packet(replies.front().code, session_id, stale, replies.front().payload, stale)));
        }
    }
    // Each packet is one datagram. The cut and joined layouts, and close and reset, have an effect
    // on TCP only.
    if (udp) {
        a.writes = wire;
        return a;
    }
    if (layout == PerPacket && !a.close_after && !a.reset_after) {
        a.writes = std::move(wire);
        return a;
    }
    std::string whole;
    for (const auto& w : wire) whole += w;
    if (a.close_after || a.reset_after) {
        // Counts bytes over the joined answer, top headers and inserted events included. A value
        // past the end sends everything; 0 sends nothing before the close.
        a.writes = {whole.substr(0, cuts.empty() ? 0 : cuts.front())};
        return a;
    }
    if (layout == Whole) {
        a.writes = {whole};
    } else {
        std::size_t from = 0;
        // Sorted and capped, so cuts may come in any order, repeat or lie past the end. For 24
        // bytes, cuts 8, 3, 8 and 40 give writes of 3, 5 and 16 bytes and no empty one.
        std::sort(cuts.begin(), cuts.end());
        for (std::size_t c : cuts) {
            c = std::min(c, whole.size());
            if (c > from) a.writes.push_back(whole.substr(from, c - from));
            from = std::max(from, c);
        }
        if (from < whole.size()) a.writes.push_back(whole.substr(from));
    }
    return a;
}

void FakeTerminal::accept_loop() {
    for (;;) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents) return;
        if (!(fds[0].revents & POLLIN)) continue;
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // Each packet goes out when written; splits and coalescing are the fault table's business.
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::lock_guard<std::mutex> lock(mu_);
        // Checked under the same lock that adds the connection. Either stop() finds the descriptor
        // in conn_fds_ and shuts it down, or this thread sees stopping_ and closes it; otherwise
        // stop() could wait forever for a blocked connection thread.
        if (stopping_) {
            ::close(fd);
            return;
        }
        ++tcp_connections_;
        conn_fds_.push_back(fd);
        // Set before the thread starts, which reads its number from here. The number tells this
        // connection from a later one that gets the same descriptor.
        conn_numbers_[fd] = next_conn_++;
        threads_.emplace_back([this, fd] { serve_tcp(fd); });
    }
}

void FakeTerminal::serve_tcp(int fd) {
    std::uint64_t conn = 0;
    {
        std::lock_guard<std::mutex> lock(mu_);
        conn = conn_numbers_[fd];
    }
    bool reset = false;
    bool streaming = false;
    std::string buf;
    for (;;) {
        if (!recv_exact(fd, buf, 8)) break;
        // Without the right first bytes the next frame cannot be located, so the eight bytes are
        // logged and the connection is closed unanswered.
        if (rd16(buf, 0) != 0x5050 || rd16(buf, 2) != 0x7D82) {
            answered(record(parse_packet(buf, 8, false)));
            break;
        }
        const std::size_t total = 8 + static_cast<std::size_t>(rd32(buf, 4));
        if (!recv_exact(fd, buf, total)) break;
        const std::string frame = buf.substr(0, total);
        buf.erase(0, total);
        const Packet p = parse_packet(frame, 8, false);
        const std::uint64_t seq = record(p);
        // Too short to hold a packet header: logged, counted as answered and otherwise ignored,
        // with the connection kept open.
        if (frame.size() < 16) {
            answered(seq);
            continue;
        }
        const Answer a = answer(p, false);
        if (a.silent) {
            answered(seq);
            continue;
        }
        if (a.delay_ms > 0 && !pause(a.delay_ms)) break;
        bool ok = true;
        for (std::size_t i = 0; ok && i < a.writes.size(); ++i) {
            // The pause takes mu_, so it has to come before write_mu_ is locked. As the write lock
            // is held for one piece at a time, an event may land between two writes of the answer
            // but not inside one.
            if (i > 0 && a.pause_between && !pause(config_.split_pause_ms)) ok = false;
            std::lock_guard<std::mutex> wlock(write_mu_);
            if (ok) ok = send_all(fd, a.writes[i]);
        }
        // Marked even when writing failed, and before any close. A test that needs the connection
        // to be gone must use wait_closed().
        answered(seq);
        // One event stream per connection at most, started after the answer is out. The thread
        // gets copies, as `a` ends with this round of the loop.
        if (ok && a.stream_every_ms > 0 && !streaming) {
            std::lock_guard<std::mutex> lock(mu_);
            if (!stopping_) {
                streaming = true;
                threads_.emplace_back([this, fd, conn, frame = a.stream_event, every = a.stream_every_ms] {
                    stream_events(fd, conn, frame, every);
                });
            }
        }
        if (!ok) break;
        if (a.reset_after) {
            reset = true;
            break;
        }
        if (a.close_after) break;
    }
    if (reset) {
        // Linger with a time-out of zero makes close() drop the connection with a reset instead of
        // the normal end of stream.
        linger lg{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    }
    {
        // Removing the entry and closing happen under one lock. Otherwise the system could reuse
        // the number while write_locked() or stop() still took it for this connection.
        std::lock_guard<std::mutex> lock(mu_);
        conn_fds_.erase(std::remove(conn_fds_.begin(), conn_fds_.end(), fd), conn_fds_.end());
        conn_numbers_.erase(fd);
        ::close(fd);
        ++closed_connections_;
    }
    cv_.notify_all();
}

void FakeTerminal::serve_udp() {
    // Larger than any UDP payload over IPv4, so no datagram is cut off.
    std::string buf(65536, '\0');
    for (;;) {
        pollfd fds[2] = {{udp_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents) return;
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        ssize_t n = ::recvfrom(udp_fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&peer), &len);
        if (n < 0) continue;
        const Packet p = parse_packet(buf.substr(0, static_cast<std::size_t>(n)), 0, true);
        const std::uint64_t seq = record(p);
        if (n < 8) {
            answered(seq);
            continue;
        }
        const Answer a = answer(p, true);
        if (a.silent) {
            answered(seq);
            continue;
        }
        // There is one UDP thread, so a delay also holds back the datagrams waiting behind this
        // one.
        if (a.delay_ms > 0 && !pause(a.delay_ms)) return;
        for (const auto& w : a.writes)
            ::sendto(udp_fd_, w.data(), w.size(), 0, reinterpret_cast<sockaddr*>(&peer), len);
        answered(seq);
        // Unlike over TCP, each answer with this fault starts another stream, and it runs until
        // the terminal stops. stop() joins these threads before it closes udp_fd_, so the
        // descriptor stays valid for them.
        if (a.stream_every_ms > 0) {
            std::lock_guard<std::mutex> lock(mu_);
            if (!stopping_) {
                threads_.emplace_back([this, peer, len, frame = a.stream_event, every = a.stream_every_ms] {
                    while (pause(every))
                        ::sendto(udp_fd_, frame.data(), frame.size(), 0, reinterpret_cast<const sockaddr*>(&peer), len);
                });
            }
        }
    }
}

}  // namespace talvo::test
