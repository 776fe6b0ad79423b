/*
 * Checks the signed tickets of the form machine:nonce:signature and the machine identifier they
 * are tied to. The signatures are Ed25519 with a base point of the other sign, so the tests hold
 * the verifier against a fixed vector, a test signer and ordinary Ed25519 signatures, which it
 * must refuse. The identifier tests point the lookup at a directory of their own and add one
 * source after another to see which one wins.
 */
#include "app/api/breakglass.hpp"
#include "support/ticket_signer.hpp"

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>

namespace fs = std::filesystem;
using talvo::app::api::_ed25519_verify;
using talvo::app::api::machine_id;
using talvo::app::api::MachineIdSources;
using talvo::app::api::verify_breakglass_ticket;
using talvo::test::hex_of;
using talvo::test::TicketSigner;

namespace {

// Computed independently with plain integer arithmetic over the curve
// (seed 00 01 .. 1f, base point with the odd x).
constexpr const char* kVectorPub = "03a107bff3ce10be1d70dd18e74bc09967e4d6309ba50d5f1ddc866412553138";
// Signed text has the shape of a ticket without its signature: 16 hex digits, a colon and 24 hex
// digits.
constexpr const char* kVectorMsg = "0123456789abcdef:0123456789abcdef01234567";
// 128 hex digits for 64 bytes: the first line is R, the second is S.
constexpr const char* kVectorSig =
    "9b940f038e3eec31a966fa4610c40a6e60601cf27f77f0b016e87e5e23b002f5"
    "d396d943679fa6703be1a8d9030a2f4a4f7e0c9be6d4ff1fa9d263f661997d0e";

std::string seed_0_to_31() {
  std::string s;
  for (int i = 0; i < 32; ++i) s.push_back(static_cast<char>(i));
  return s;
}

// Reads two digits at a time and ignores a single digit left at the end. A pair that does not
// start with a number makes stoi throw, so it is meant for well-formed hex only.
std::string unhex(std::string_view h) {
  std::string out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

std::string upper(std::string s) {
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Adds L to the S half of a signature (same value mod L, but not reduced).
std::string with_s_plus_order(std::string sig) {
  // The group order, lowest byte first, like S in bytes 32 to 63 of the signature.
  static const unsigned char L[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                      0xa2, 0xde, 0xf9, 0xde, 0x14, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10};
  // Adds byte by byte: 0xff + 0xed gives 0x1ec, so 0xec is stored and 1 carried. A reduced S is
  // below L, so the sum stays under 2^254 and no carry is left at the end.
  unsigned carry = 0;
  for (int i = 0; i < 32; ++i) {
    unsigned v = static_cast<unsigned char>(sig[32 + i]) + L[i] + carry;
    sig[32 + i] = static_cast<char>(v & 0xff);
    carry = v >> 8;
  }
  return sig;
}

}  // namespace

TEST(BreakglassSignature, IndependentVectorAndSignerAgree) {
  TicketSigner signer(seed_0_to_31());
  EXPECT_EQ(signer.public_key_hex(), kVectorPub);
  EXPECT_EQ(hex_of(signer.sign(kVectorMsg)), kVectorSig);
  EXPECT_TRUE(_ed25519_verify(kVectorPub, kVectorMsg, unhex(kVectorSig)));
  // The ordinary key of the same seed is the same point with the other sign.
  std::string standard = unhex(signer.standard_public_key_hex());
  // The top bit of the last byte holds the sign of x in the encoded point, so flipping it gives
  // the negated point.
  standard[31] ^= static_cast<char>(0x80);
  EXPECT_EQ(hex_of(standard), kVectorPub);
}

TEST(BreakglassSignature, StandardBaseSignaturesAreRefused) {
  TicketSigner signer;
  const std::string msg = "aaaaaaaaaaaaaaaa:bbbbbbbbbbbbbbbbbbbbbbbb";
  // This must pass first, so that the refusals below come from the base point and not from a
  // broken signer.
  ASSERT_TRUE(_ed25519_verify(signer.public_key_hex(), msg, signer.sign(msg)));
  EXPECT_FALSE(_ed25519_verify(signer.public_key_hex(), msg, signer.sign_standard(msg)));
  // Key and signature match each other under ordinary Ed25519 and are refused all the same; the
  // line after mixes the two kinds.
  EXPECT_FALSE(_ed25519_verify(signer.standard_public_key_hex(), msg, signer.sign_standard(msg)));
  EXPECT_FALSE(_ed25519_verify(signer.standard_public_key_hex(), msg, signer.sign(msg)));
}

TEST(BreakglassSignature, MalformedOrTamperedInputsAreRefused) {
  TicketSigner signer;
  const std::string mid = "0123456789abcdef";
  const std::string nonce = "00112233445566778899aabb";
  const std::string key = signer.public_key_hex();
  const std::string sig = signer.sign(mid + ":" + nonce);
  const std::string good = signer.ticket(mid, nonce);
  // Shows that the unchanged ticket is accepted, since the refused cases below are variations of
  // it.
  ASSERT_TRUE(verify_breakglass_ticket(good, key));

  struct Case {
    const char* name;
    std::string ticket;
    std::string key;
    bool ok;
  };
  const std::string sig_hex = hex_of(sig);
  std::string bad_r = sig;
  // One flipped bit is enough to make R a different value while the length stays right.
  bad_r[0] ^= 0x01;
  // S plus L is the same value modulo the order, so without a range check one ticket would have
  // two valid signatures.
  const Case cases[] = {
      {"surrounding blanks are removed", "  " + good + "\n", key, true},
      {"upper-case signature and key", mid + ":" + nonce + ":" + upper(sig_hex), upper(key), true},
      {"no key configured", good, "", false},
      {"key of 62 digits", good, key.substr(0, 62), false},
      {"key not hex", good, "zz" + key.substr(2), false},
      {"two fields", mid + ":" + nonce, key, false},
      {"four fields", good + ":x", key, false},
      {"signature of 126 digits", mid + ":" + nonce + ":" + sig_hex.substr(0, 126), key, false},
      {"signature not hex", mid + ":" + nonce + ":" + sig_hex.substr(0, 126) + "zz", key, false},
      {"S not reduced", mid + ":" + nonce + ":" + hex_of(with_s_plus_order(sig)), key, false},
      {"other nonce", mid + ":" + "00112233445566778899aabc" + ":" + sig_hex, key, false},
      {"tampered R", mid + ":" + nonce + ":" + hex_of(bad_r), key, false},
      {"another key", good, TicketSigner().public_key_hex(), false},
      {"standard signature", signer.standard_ticket(mid, nonce), key, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(verify_breakglass_ticket(c.ticket, c.key), c.ok) << c.name;
  }
}

TEST(BreakglassSignature, ConfiguredKeyIsUsed) {
  TicketSigner signer;
  const std::string ticket = signer.ticket("0123456789abcdef", "00112233445566778899aabb");
  // The call with one argument takes its key from this setting, so the same ticket is refused and
  // then accepted as the setting changes. The setting outlives the test and is put back at the
  // end.
  talvo::app::api::set_authority_pubkey("");
  EXPECT_FALSE(verify_breakglass_ticket(ticket));
  talvo::app::api::set_authority_pubkey(signer.public_key_hex());
  EXPECT_TRUE(verify_breakglass_ticket(ticket));
  talvo::app::api::set_authority_pubkey("");
}

class MachineIdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep runs in parallel out of each other's directory.
    dir_ = fs::temp_directory_path() / ("talvo-mid-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "net");
    // The order of this list matters: the first file with usable text wins.
    src_.id_files = {dir_ / "machine-id", dir_ / "dbus-machine-id"};
    src_.nic_address = dir_ / "eth0-address";
    src_.net_class_dir = dir_ / "net";
  }
  void TearDown() override { fs::remove_all(dir_); }
  void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  static std::string hostname() {
    char buf[256] = {};
    // The buffer starts zeroed and its last byte is held back, so even a cut-off name ends in a
    // zero.
    gethostname(buf, sizeof buf - 1);
    return buf;
  }
  static std::string sha16(const std::string& text) {
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d);
    // Sixteen digest bytes give 32 hex digits, of which the first 16 are kept, so 8 bytes of the
    // hash count.
    return hex_of(std::string(reinterpret_cast<char*>(d), 16)).substr(0, 16);
  }
  fs::path dir_;
  MachineIdSources src_;
};

TEST_F(MachineIdTest, SourcesInOrder) {
  // Sources are added from the weakest to the strongest, so each change of the result shows the
  // new one taking over. The loopback entry does not decide the result; eth9 does.
  write(dir_ / "net" / "lo" / "address", "00:00:00:00:00:00\n");
  write(dir_ / "net" / "eth9" / "address", "02:42:ac:11:00:02\n");
  // Only the hardware address is left: host name and its 48-bit number.
  EXPECT_EQ(machine_id(src_), sha16(hostname() + std::to_string(0x0242ac110002ULL)));
  write(src_.nic_address, "02:42:ac:11:00:02\n");
  EXPECT_EQ(machine_id(src_), sha16(hostname() + "02:42:ac:11:00:02"));
  write(dir_ / "dbus-machine-id", "  \n");  // blank: skipped
  EXPECT_EQ(machine_id(src_), sha16(hostname() + "02:42:ac:11:00:02"));
  write(dir_ / "dbus-machine-id", "machine-line-1\n");
  // The expected value is fixed, so the host name no longer plays a part once an id file has text.
  EXPECT_EQ(machine_id(src_), "b0590da1bf209f17");
  write(dir_ / "machine-id", "3d1219c7c4c5404aaa1f6d2a48adfda4\n");
  EXPECT_EQ(machine_id(src_), "0035969ec53f6e7f");
  EXPECT_EQ(machine_id(src_), machine_id(src_));
}

TEST_F(MachineIdTest, NoSourceStillYieldsAStableIdentifier) {
  const std::string id = machine_id(src_);
  ASSERT_EQ(id.size(), 16u);
  // Without any source the value itself cannot be predicted, so only its form, lower-case hex, and
  // its stability are checked.
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(machine_id(src_), id);
}
