// Bulk reads and writes against the fake terminal, and the frame reader.

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "support/fake_terminal.hpp"
#include "zk_local.hpp"
#include "zk/base.hpp"
#include "zk/const.hpp"
#include "zk/exception.hpp"

namespace {

namespace zk = talvo::zk;
namespace wire = talvo::test::zkwire;
using talvo::test::FakeTerminal;
using zk::ZK;
using Fault = FakeTerminal::Fault;
using Kind = FakeTerminal::FaultKind;

// The generator is seeded, so the same length and seed give the same bytes on every run, and a
// shorter result is a prefix of a longer one made with the same seed. The low 8 bits of each draw
// are kept, so zero bytes and bytes above 0x7F occur too.
std::string random_bytes(std::size_t n, unsigned seed = 7) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen() & 0xFF);
    return s;
}

// Decodes the start offset (payload bytes 0-3) and the size (bytes 4-7) of each read-buffer
// request, in order of arrival. A repeated request stays in the list, so a retry shows up as a
// second equal pair.
std::vector<std::pair<std::uint32_t, std::uint32_t>> chunk_requests(const FakeTerminal& term) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
    for (const auto& p : term.received())
        if (p.command == zk::CMD_READ_BUFFER) out.emplace_back(wire::rd32(p.payload, 0), wire::rd32(p.payload, 4));
    return out;
}

// Adds each comparison as 0 or 1, so a command that was not received gives 0.
int count(const FakeTerminal& term, std::uint16_t command) {
    int n = 0;
    for (auto c : term.commands()) n += c == command;
    return n;
}

// Fixture with one connected TCP client and one terminal. Tests choose the table with set_table(),
// fetch it with read(), and then look at what the terminal recorded.
class ZkBulk : public ::testing::Test {
protected:
    // Clearing the record after connect() removes the handshake, so that index 0 in a test is the
    // first command of the operation under test.
    void SetUp() override {
        c = std::make_unique<ZK>(term.address(), term.port(), 0.5, 0, false, true);
        c->connect();
        term.clear_received();
    }
    // Stores the table under the same command and function pair that read() asks for. The two must
    // agree, or read() would not fetch this table.
    void set_table(const std::string& t) {
        term.with_state([&](auto& s) { s.tables[{zk::CMD_USERTEMP_RRQ, zk::FCT_USER}] = t; });
    }
    std::pair<std::string, std::uint32_t> read() { return c->read_with_buffer(zk::CMD_USERTEMP_RRQ, zk::FCT_USER); }

    // Declared before the client, so it is destroyed after it and the client still has a peer
    // while it is torn down.
    FakeTerminal term{talvo::test::local_terminal()};
    std::unique_ptr<ZK> c;
};

// Fixes the exact request bytes that open a buffered read. The table content plays no part, so an
// empty one is enough.
TEST_F(ZkBulk, PrepareRequestBytes) {
    set_table("");
    read();
    const auto got = term.received();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0].command, zk::CMD_PREPARE_BUFFER);
    // The explicit length 11 is needed because the literal holds zero bytes; without it the string
    // would end at the first one and keep just two bytes.
    EXPECT_EQ(got[0].payload, std::string("\x01\x09\x00\x05\x00\x00\x00\x00\x00\x00\x00", 11));
}

// A table that fits in the prepare reply comes back at once, without chunk requests. The cuts at
// 20 and 1500 deliver that one reply in three pieces, so the client also has to join them.
TEST_F(ZkBulk, InlineTable) {
    const std::string table = random_bytes(3000);
    set_table(table);
    // Raised well above the 3000-byte table so that the terminal may answer inline.
    term.with_state([](auto& s) { s.inline_max = 100000; });
    term.add_fault({.kind = Kind::Split, .command = zk::CMD_PREPARE_BUFFER, .cuts = {20, 1500}});
    auto [data, size] = read();
    EXPECT_EQ(data, table);
    EXPECT_EQ(size, 3000u);
    EXPECT_EQ(term.commands(), (std::vector<std::uint16_t>{zk::CMD_PREPARE_BUFFER})) << "no free-data";
}

// Checks how a table is divided over TCP, where one request asks for at most 65472 bytes. For
// 130945 bytes that gives two full chunks and one of a single byte at offset 130944. Size 0 needs
// no chunk request, but the buffer is still freed.
TEST_F(ZkBulk, ChunkPlan) {
    struct Case {
        std::size_t size;
        std::vector<std::pair<std::uint32_t, std::uint32_t>> requests;
    };
    const Case cases[] = {
        {0, {}},
        {1, {{0, 1}}},
        {65472, {{0, 65472}}},
        {130945, {{0, 65472}, {65472, 65472}, {130944, 1}}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.size);
        // The checks below look at the whole record, so requests of the previous size must go
        // first.
        term.clear_received();
        const std::string table = random_bytes(k.size);
        set_table(table);
        auto [data, size] = read();
        EXPECT_EQ(data, table);
        EXPECT_EQ(size, k.size);
        EXPECT_EQ(chunk_requests(term), k.requests);
        // Freeing must come last, because the chunks are read out of the prepared buffer.
        EXPECT_EQ(term.commands().back(), zk::CMD_FREE_DATA);
        EXPECT_EQ(count(term, zk::CMD_FREE_DATA), 1);
    }
}

// However a chunk is packed or cut on its way, the client must return the same table and ask for
// each chunk once.
TEST_F(ZkBulk, ChunkDeliveryForms) {
    struct Case {
        const char* what;
        FakeTerminal::ChunkMode mode;
        std::size_t packet_max;
        std::vector<Fault> faults;
    };
    // In the odd-places case the prepare-data reply takes 24 bytes and the first data packet 16 +
    // 30000, ending at 30040. The cuts at 5, 17 and 23 therefore fall inside the reply, and those
    // at 30041 and 30050 are 1 and 10 bytes into the next packet.
    const Case cases[] = {
        {"chunk in the reply", FakeTerminal::ChunkMode::Inline, 65536, {}},
        {"several data packets back to back", FakeTerminal::ChunkMode::Prepared, 1000,
         {{.kind = Kind::Coalesce, .command = zk::CMD_READ_BUFFER, .times = -1}}},
        {"data packets in separate writes", FakeTerminal::ChunkMode::Prepared, 20000,
         {{.kind = Kind::SplitPackets, .command = zk::CMD_READ_BUFFER, .times = -1}}},
        {"one write split at odd places", FakeTerminal::ChunkMode::Prepared, 30000,
         {{.kind = Kind::Split, .command = zk::CMD_READ_BUFFER, .times = -1, .cuts = {5, 17, 23, 30041, 30050}}}},
        {"wrong checksums", FakeTerminal::ChunkMode::Prepared, 65536,
         {{.kind = Kind::WrongChecksum, .command = zk::CMD_READ_BUFFER, .times = -1}}},
    };
    const std::string table = random_bytes(100000, 3);
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        // Faults added with times -1 are not meant to run out, so they have to be removed before
        // the next delivery form is tried.
        term.clear_faults();
        term.clear_received();
        set_table(table);
        term.with_state([&](auto& s) {
            s.chunk_mode = k.mode;
            s.data_packet_max = k.packet_max;
        });
        for (const auto& f : k.faults) term.add_fault(f);
        auto [data, size] = read();
        // Compared inside EXPECT_TRUE so that a mismatch does not print 100000 bytes of binary
        // data.
        EXPECT_TRUE(data == table);
        EXPECT_EQ(size, table.size());
        // 100000 bytes split into 65472 and 34528, hence two requests; a third would be a retry.
        EXPECT_EQ(chunk_requests(term).size(), 2u) << "no chunk asked twice";
        EXPECT_TRUE(c->is_connect);
    }
}

// Faults in the answer to the second chunk request.
TEST_F(ZkBulk, ChunkFaults) {
    // One fault and its cost in requests. The 140000-byte table needs three chunks (65472, 65472
    // and 9056), and a chunk gets up to three attempts. Two refusals give 3 + 2 = 5 requests;
    // three refusals stop after 1 + 3 = 4, with the last chunk not asked for.
    struct Case {
        const char* what;
        Fault fault;
        int requests;         // chunk requests expected in all (3 without faults)
        const char* failure;  // ZKErrorResponse text, or none for success
    };
    const Case cases[] = {
        {"refused twice", {.kind = Kind::Refuse, .times = 2}, 5, nullptr},
        {"refused three times", {.kind = Kind::Refuse, .times = 3}, 4, "can't read chunk 65472:[65472]"},
        {"short chunk", {.kind = Kind::ShortPayload, .value = 100}, 4, nullptr},
        {"short chunk every time", {.kind = Kind::ShortPayload, .times = 3, .value = 1}, 4,
         "can't read chunk 65472:[65472]"},
        {"long chunk", {.kind = Kind::LongPayload, .value = 5}, 4, nullptr},
        {"unknown reply code", {.kind = Kind::Refuse, .times = 1, .value = zk::CMD_ACK_UNKNOWN}, 4, nullptr},
    };
    const std::string table = random_bytes(140000, 5);
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        for (auto mode : {FakeTerminal::ChunkMode::Prepared, FakeTerminal::ChunkMode::Inline}) {
            SCOPED_TRACE(mode == FakeTerminal::ChunkMode::Inline ? "chunks in the reply" : "prepared chunks");
            term.clear_faults();
            term.clear_received();
            set_table(table);
            term.with_state([&](auto& s) {
                s.chunk_mode = mode;
                // Smaller than a chunk, so in prepared mode a full chunk is spread over 16 data
                // packets and its length has to be checked over their sum.
                s.data_packet_max = 4096;
            });
            Fault f = k.fault;
            f.command = zk::CMD_READ_BUFFER;
            // Lets the answer to the first chunk pass, so the fault meets the second one. That is
            // why the expected error names offset 65472.
            f.skip = 1;
            term.add_fault(f);
            // A null failure text means the retries must recover: the whole table comes back and
            // the buffer is freed once.
            if (!k.failure) {
                auto [data, size] = read();
                EXPECT_TRUE(data == table);
                EXPECT_EQ(size, table.size());
                EXPECT_EQ(count(term, zk::CMD_FREE_DATA), 1);
            } else {
                try {
                    read();
                    ADD_FAILURE() << "read succeeded";
                } catch (const zk::ZKErrorResponse& e) {
                    EXPECT_STREQ(e.what(), k.failure);
                }
                EXPECT_EQ(count(term, zk::CMD_FREE_DATA), 0) << "the buffer is not freed after a failure";
                EXPECT_TRUE(c->is_connect) << "the stream is still in step";
            }
            // Counted after both outcomes, since the number of attempts is part of the contract
            // for success and for failure.
            EXPECT_EQ(static_cast<int>(chunk_requests(term).size()), k.requests);
        }
    }
}

TEST_F(ZkBulk, AcknowledgementInTwoPieces) {
    const std::string table = random_bytes(5000, 11);
    set_table(table);
    // The answer is the prepare-data reply (24 bytes), one data packet
    // (16 + 5000) and the acknowledgement (16): the acknowledgement arrives
    // as 10 bytes and then 6.
    const std::size_t total = 24 + 16 + 5000 + 16;
    // With 5056 bytes in total the cuts are at 5040 and 5050, which leaves 10 and then 6 bytes for
    // the acknowledgement.
    term.add_fault({.kind = Kind::Split, .command = zk::CMD_READ_BUFFER, .cuts = {total - 16, total - 6}});
    // The client reports the broken acknowledgement on standard output, so capturing has to start
    // before the read.
    testing::internal::CaptureStdout();
    auto [data, size] = read();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(data == table);
    EXPECT_NE(out.find("trying to complete broken ACK 10 /16"), std::string::npos) << out;
}

// Once the byte stream itself is damaged there is nothing to retry on: the read must throw and the
// client must mark itself disconnected. This differs from ChunkFaults, where whole replies are
// wrong but the stream stays usable.
TEST_F(ZkBulk, BrokenStreams) {
    const std::size_t total = 24 + 16 + 65472 + 16;  // prepare-data reply, data packet, acknowledgement
    const std::pair<const char*, Fault> cases[] = {
        {"closed inside the data", {.kind = Kind::Close, .value = 3000}},
        {"reset inside the data", {.kind = Kind::Reset, .value = 3000}},
        {"closed before the acknowledgement", {.kind = Kind::Close, .value = static_cast<int>(total - 16)}},
        {"bad top header on the chunk reply", {.kind = Kind::BadTopHeader}},
    };
    // Longer than 65472, so the first chunk is a full one and its reply has the length computed in
    // total.
    set_table(random_bytes(70000, 13));
    for (const auto& [what, fault] : cases) {
        SCOPED_TRACE(what);
        term.clear_faults();
        // Each case ends with a dropped session, so each one connects a client of its own instead
        // of using the fixture's.
        ZK fresh(term.address(), term.port(), 0.3, 0, false, true);
        fresh.connect();
        Fault f = fault;
        f.command = zk::CMD_READ_BUFFER;
        term.add_fault(f);
        // The exception type is left open because the ways of breaking the stream may surface
        // differently; the dropped session is what they share.
        EXPECT_ANY_THROW(fresh.read_with_buffer(zk::CMD_USERTEMP_RRQ, zk::FCT_USER));
        EXPECT_FALSE(fresh.is_connect) << "the session is dropped";
    }
}

// Uses its own terminal because the pause between pieces is part of the configuration. The pause
// of 600 ms is three times the client's time-out of 0.2 s.
TEST(ZkBulkSlow, AcknowledgementLate) {
    // The last bytes of the acknowledgement come after the client's time-out.
    FakeTerminal term(talvo::test::local_terminal({.split_pause_ms = 600}));
    const std::string table = random_bytes(1000, 29);
    term.with_state([&](auto& s) { s.tables[{zk::CMD_USERTEMP_RRQ, zk::FCT_USER}] = table; });
    const std::size_t total = 24 + 16 + 1000 + 16;
    // The reply has 1056 bytes and is cut at 1053, so the table has arrived in full when the wait
    // for the last 3 bytes times out. The read must fail all the same, since the late bytes would
    // otherwise be taken for the start of the next reply.
    term.add_fault({.kind = Kind::Split, .command = zk::CMD_READ_BUFFER, .cuts = {total - 3}});
    ZK c(term.address(), term.port(), 0.2, 0, false, true);
    c.connect();
    EXPECT_THROW(c.read_with_buffer(zk::CMD_USERTEMP_RRQ, zk::FCT_USER), std::system_error);
    EXPECT_FALSE(c.is_connect);
}

// Covers refusals at both ends of a buffered read. A refused prepare stops it before any chunk is
// requested; a refused free makes it throw even though the 10 bytes have already arrived.
TEST_F(ZkBulk, Refusals) {
    term.add_fault({.kind = Kind::Refuse, .command = zk::CMD_PREPARE_BUFFER});
    try {
        read();
        ADD_FAILURE();
    } catch (const zk::ZKErrorResponse& e) {
        EXPECT_STREQ(e.what(), "RWB Not supported");
    }
    EXPECT_TRUE(chunk_requests(term).empty());

    set_table(random_bytes(10));
    term.add_fault({.kind = Kind::Refuse, .command = zk::CMD_FREE_DATA});
    try {
        read();
        ADD_FAILURE();
    } catch (const zk::ZKErrorResponse& e) {
        EXPECT_STREQ(e.what(), "can't free data");
    }
}

// Looks at replies that are accepted but too short to hold their fields. A prepare-buffer reply
// cut to 6 bytes fails the read at once, whereas a bad chunk reply costs one attempt.
TEST_F(ZkBulk, ShortPrepareReply) {
    set_table(random_bytes(10));
    term.add_fault({.kind = Kind::ShortPayload, .command = zk::CMD_PREPARE_BUFFER, .value = 6});
    EXPECT_THROW(read(), zk::ZKErrorResponse);
    // A prepare-data chunk reply without its size counts as a failed attempt.
    term.clear_faults();
    term.add_fault({.kind = Kind::ShortPayload, .command = zk::CMD_READ_BUFFER, .value = 0});
    // The first call answers with a prepare-data payload of two bytes, too few for a 32-bit size.
    // Later calls cut the requested range out of the prepared buffer and send it inline. The
    // counter lives in the lambda, hence mutable.
    term.on(zk::CMD_READ_BUFFER, [calls = 0](FakeTerminal& t, const FakeTerminal::Packet& p) mutable {
        if (calls++ == 0) return std::vector<FakeTerminal::Reply>{{zk::CMD_PREPARE_DATA, "\x01\x02"}};
        const auto start = wire::rd32(p.payload, 0), size = wire::rd32(p.payload, 4);
        return std::vector<FakeTerminal::Reply>{{zk::CMD_DATA, t.state.prepared->substr(start, size)}};
    });
    auto [data, size] = read();
    EXPECT_EQ(size, 10u);
    // One failed attempt and one good one for the single 10-byte chunk.
    EXPECT_EQ(chunk_requests(term).size(), 2u);
}

// A buffered write sends free-data, then prepare-data with the total size, then the data in pieces
// of at most 1024 bytes.
TEST_F(ZkBulk, Write) {
    struct Case {
        std::size_t size;
        std::vector<std::size_t> pieces;
    };
    // 2049 bytes leave a last piece of 1 byte, an empty buffer sends no piece, and exactly 1024
    // bytes send one piece with no empty one after it.
    for (const Case& k : {Case{2049, {1024, 1024, 1}}, Case{0, {}}, Case{1024, {1024}}}) {
        SCOPED_TRACE(k.size);
        term.clear_received();
        const std::string buffer = random_bytes(k.size, 17);
        c->_send_with_buffer(buffer);
        const auto got = term.received();
        // Two commands come before the pieces. An assertion is used because the loop below indexes
        // the record by piece.
        ASSERT_EQ(got.size(), 2 + k.pieces.size());
        EXPECT_EQ(got[0].command, zk::CMD_FREE_DATA);
        EXPECT_EQ(got[1].command, zk::CMD_PREPARE_DATA);
        EXPECT_EQ(got[1].payload, wire::le32(static_cast<std::uint32_t>(k.size)));
        for (std::size_t i = 0; i < k.pieces.size(); ++i) {
            EXPECT_EQ(got[2 + i].command, zk::CMD_DATA);
            EXPECT_EQ(got[2 + i].payload.size(), k.pieces[i]);
        }
        EXPECT_TRUE(term.with_state([](auto& s) { return s.write_buffer; }) == buffer);
    }
    struct Refusal {
        std::uint16_t command;
        int skip;
        const char* message;
        // Commands the terminal has received when the write stops, the refused one included.
        std::size_t sent;
    };
    // The 3000 bytes make pieces of 1024, 1024 and 952. Refusing the second one means free,
    // prepare and two pieces have been sent, 4 in all, and the third is held back.
    for (const Refusal& r : {Refusal{zk::CMD_FREE_DATA, 0, "can't free data", 1},
                             Refusal{zk::CMD_PREPARE_DATA, 0, "Can't prepare data", 2},
                             Refusal{zk::CMD_DATA, 1, "Can't send chunk", 4}}) {
        SCOPED_TRACE(r.message);
        term.clear_received();
        term.clear_faults();
        term.add_fault({.kind = Kind::Refuse, .command = r.command, .skip = r.skip});
        try {
            c->_send_with_buffer(random_bytes(3000));
            ADD_FAILURE();
        } catch (const zk::ZKErrorResponse& e) {
            EXPECT_STREQ(e.what(), r.message);
        }
        EXPECT_EQ(term.received().size(), r.sent) << "nothing after the refused piece";
    }
}

// Over UDP a request asks for at most 16384 bytes, so 40000 bytes need 16384 + 16384 + 7232. The
// answer to the second request is cut to 3 bytes, which is why the offset 16384 appears twice in
// the list.
TEST(ZkBulkUdp, ChunkedRead) {
    FakeTerminal term(talvo::test::local_terminal({.udp = true}));
    const std::string table = random_bytes(40000, 19);
    term.with_state([&](auto& s) {
        s.tables[{zk::CMD_ATTLOG_RRQ, 0}] = table;
        s.data_packet_max = 1024;
    });
    term.add_fault({.kind = Kind::ShortPayload, .command = zk::CMD_READ_BUFFER, .skip = 1, .value = 3});
    ZK c(term.address(), term.port(), 0.5, 0, true, true);
    c.connect();
    auto [data, size] = c.read_with_buffer(zk::CMD_ATTLOG_RRQ);
    EXPECT_TRUE(data == table);
    EXPECT_EQ(size, 40000u);
    EXPECT_EQ(chunk_requests(term),
              (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{0, 16384}, {16384, 16384}, {16384, 16384}, {32768, 7232}}));
}

// ---------------------------------------------------------------------------
// Frame reader over scripted segments

struct Segments {
    // Scripted pieces of the stream, handed out in order. None may be empty: an empty one would
    // return 0, which the reader takes for a closed connection.
    std::vector<std::string> parts;
    std::size_t next = 0, offset = 0;
    // Behaves like a socket read: returns up to max bytes of the current part and does not join it
    // with the next one, so the reader sees the cuts as they were written. The offset keeps the
    // rest of a part that did not fit into buf.
    std::size_t operator()(char* buf, std::size_t max) {
        // Zero bytes after the last part stands for a connection closed by the peer.
        if (next == parts.size()) return 0;
        const std::string& p = parts[next];
        const std::size_t n = std::min(max, p.size() - offset);
        std::copy_n(p.data() + offset, n, buf);
        offset += n;
        if (offset == p.size()) {
            ++next;
            offset = 0;
        }
        return n;
    }
};

// Builds one complete frame as the terminal would send it, top header included, so expected and
// received frames can be compared as strings.
std::string frame(std::uint16_t code, const std::string& payload) {
    return wire::tcp_frame(wire::packet(code, 1, 1, payload, 1));
}

// The reader must return whole frames whatever the segment borders are, and must keep bytes of the
// second frame that came along with the first.
TEST(ZkFrameReader, FramesAcrossSegments) {
    const std::string a = frame(zk::CMD_ACK_OK, "first"), b = frame(zk::CMD_ACK_OK, std::string(3000, 'b'));
    const std::string both = a + b;
    // one segment with both frames, one byte at a time, and cuts inside each header
    const std::vector<std::vector<std::string>> layouts = {
        {both},
        [&] {
            std::vector<std::string> v;
            for (char ch : both) v.emplace_back(1, ch);
            return v;
        }(),
        {both.substr(0, 3), both.substr(3, a.size() + 2 - 3), both.substr(a.size() + 2)},
    };
    // In the last layout the first cut is 3 bytes into the first frame and the second is 2 bytes
    // into the second frame, so the middle segment ends one frame and starts the other.
    for (const auto& layout : layouts) {
        // Held by a shared pointer so that copies of the callback advance the same position in the
        // script.
        auto source = std::make_shared<Segments>(Segments{layout});
        zk::FrameReader r([source](char* buf, std::size_t max) { return (*source)(buf, max); });
        EXPECT_EQ(r.read_frame(), a);
        EXPECT_EQ(r.read_frame(), b);
        // Both frames are consumed to the byte; anything left here would be glued to the front of
        // a later frame.
        EXPECT_EQ(r.pending(), 0u);
        EXPECT_THROW(r.read_frame(), zk::ZKNetworkError) << "closed";
    }
    // Sixteen bytes are enough for a header, so it is the content that must be rejected and not a
    // lack of data.
    auto source = std::make_shared<Segments>(Segments{{"XXXXXXXXXXXXXXXX"}});
    zk::FrameReader bad([source](char* buf, std::size_t max) { return (*source)(buf, max); });
    EXPECT_THROW(bad.read_frame(), zk::ZKNetworkError);
}

// Assembles a 5000-byte chunk from data packets up to the acknowledgement. The three packets hold
// 1000 + 3000 + 1000 bytes; the short and long streams hold 4999 and 5001 and must give no value
// instead of throwing.
TEST(ZkFrameReader, ChunkAssembly) {
    const std::string payload = random_bytes(5000, 23);
    const std::string ack = frame(zk::CMD_ACK_OK, "");
    struct Case {
        const char* what;
        std::string stream;
        bool ok;
    };
    const Case cases[] = {
        {"one packet", frame(zk::CMD_DATA, payload) + ack, true},
        {"three packets",
         frame(zk::CMD_DATA, payload.substr(0, 1000)) + frame(zk::CMD_DATA, payload.substr(1000, 3000)) +
             frame(zk::CMD_DATA, payload.substr(4000)) + ack,
         true},
        {"short", frame(zk::CMD_DATA, payload.substr(1)) + ack, false},
        {"long", frame(zk::CMD_DATA, payload + "x") + ack, false},
        {"not acknowledged", frame(zk::CMD_DATA, payload) + frame(zk::CMD_ACK_ERROR, ""), false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        // Placed behind each stream to show where assembly stopped. After a failure too, the
        // reader must stand right behind the closing reply, which is what makes a retry on the
        // same connection possible.
        const std::string next = frame(zk::CMD_ACK_OK, "next");
        auto source = std::make_shared<Segments>(Segments{{k.stream + next}});
        zk::FrameReader r([source](char* buf, std::size_t max) { return (*source)(buf, max); });
        auto got = zk::assemble_tcp_chunk(r, 5000);
        EXPECT_EQ(got.has_value(), k.ok);
        if (k.ok) EXPECT_TRUE(*got == payload);
        EXPECT_EQ(r.read_frame(), next) << "the stream stays in step";
    }
}

}  // namespace
