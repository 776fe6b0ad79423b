#include "app/api/breakglass.hpp"
#include "base/crypto.hpp"
#include "base/text.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

namespace talvo::app::api {

namespace {

// The group order L, little-endian.
constexpr std::array<unsigned char, 32> kGroupOrder = {
    0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

std::mutex g_key_mutex;
bool g_key_loaded = false;
std::string g_key;

// True when the 32-byte little-endian number is below L.
bool scalar_below_order(const unsigned char* s) {
  for (int i = 31; i >= 0; --i) {
    if (s[i] < kGroupOrder[i]) return true;
    if (s[i] > kGroupOrder[i]) return false;
  }
  return false;  // equal
}

std::string read_trimmed(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return {};
  return std::string(base::trim(ss.str()));
}

std::string host_name() {
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

// A 48-bit address read as "aa:bb:cc:dd:ee:ff"; 0 when the text is not one.
std::uint64_t parse_mac(std::string_view text) {
  if (text.size() != 17) return 0;
  std::uint64_t value = 0;
  for (int i = 0; i < 6; ++i) {
    if (i > 0 && text[i * 3 - 1] != ':') return 0;
    int hi = base::hex_value(text[i * 3]);
    int lo = base::hex_value(text[i * 3 + 1]);
    if (hi < 0 || lo < 0) return 0;
    value = (value << 8) | static_cast<std::uint64_t>((hi << 4) | lo);
  }
  return value;
}

// The hardware address of the first interface (by name) that has a real one;
// otherwise a random one with the multicast bit set, drawn once per process.
std::uint64_t hardware_address(const std::filesystem::path& net_class_dir) {
  std::vector<std::filesystem::path> entries;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(net_class_dir, ec), end; !ec && it != end; it.increment(ec)) {
    entries.push_back(it->path());
  }
  std::sort(entries.begin(), entries.end());
  for (const auto& dir : entries) {
    std::uint64_t mac = parse_mac(read_trimmed(dir / "address"));
    if (mac != 0) return mac;
  }
  static const std::uint64_t random_node = [] {
    unsigned char bytes[6] = {};
    if (RAND_bytes(bytes, sizeof bytes) != 1) randombytes_buf(bytes, sizeof bytes);
    bytes[0] |= 0x01;
    std::uint64_t v = 0;
    for (unsigned char b : bytes) v = (v << 8) | b;
    return v;
  }();
  return random_node;
}

}  // namespace

std::string authority_pubkey() {
  std::lock_guard lock(g_key_mutex);
  if (!g_key_loaded) {
    const char* env = std::getenv("TALVO_AUTHORITY_PUBKEY");
    g_key = env ? std::string(base::trim(env)) : std::string();
    g_key_loaded = true;
  }
  return g_key;
}

void set_authority_pubkey(std::string hex) {
  std::lock_guard lock(g_key_mutex);
  g_key = std::move(hex);
  g_key_loaded = true;
}

std::string machine_id() { return machine_id(MachineIdSources{}); }

std::string machine_id(const MachineIdSources& sources) {
  // The Windows registry source does not exist here; the id files come first.
  for (const auto& file : sources.id_files) {
    std::string text = read_trimmed(file);
    if (!text.empty()) return base::sha256_hex(text).substr(0, 16);
  }
  std::string nic = read_trimmed(sources.nic_address);
  if (!nic.empty()) return base::sha256_hex(host_name() + nic).substr(0, 16);
  std::string text = host_name() + std::to_string(hardware_address(sources.net_class_dir));
  return base::sha256_hex(text).substr(0, 16);
}

bool _ed25519_verify(std::string_view pub_hex, std::string_view msg, std::string_view sig) {
  if (sodium_init() < 0) return false;
  const auto pub = base::from_hex(pub_hex);
  if (!pub || pub->size() != 32 || sig.size() != 64) return false;

  const auto* a_bytes = reinterpret_cast<const unsigned char*>(pub->data());
  const auto* r_bytes = reinterpret_cast<const unsigned char*>(sig.data());
  const auto* s_bytes = r_bytes + 32;

  // Both points must be canonical encodings of points in the prime-order group.
  if (crypto_core_ed25519_is_valid_point(a_bytes) != 1) return false;
  if (crypto_core_ed25519_is_valid_point(r_bytes) != 1) return false;
  if (!scalar_below_order(s_bytes)) return false;

  // k = SHA-512(R || A || msg) mod L
  unsigned char hash[64];
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx) return false;
  bool hashed = EVP_DigestInit_ex(ctx, EVP_sha512(), nullptr) == 1 && EVP_DigestUpdate(ctx, r_bytes, 32) == 1 &&
                EVP_DigestUpdate(ctx, a_bytes, 32) == 1 && EVP_DigestUpdate(ctx, msg.data(), msg.size()) == 1 &&
                EVP_DigestFinal_ex(ctx, hash, nullptr) == 1;
  EVP_MD_CTX_free(ctx);
  if (!hashed) return false;
  unsigned char k[32];
  crypto_core_ed25519_scalar_reduce(k, hash);

  // Left side: [S](-B) = -([S]B); negating an encoded point flips its sign bit.
  unsigned char left[32];
  if (crypto_scalarmult_ed25519_base_noclamp(left, s_bytes) != 0) return false;
  left[31] ^= 0x80;

  // Right side: R + [k]A.
  unsigned char ka[32];
  if (crypto_scalarmult_ed25519_noclamp(ka, k, a_bytes) != 0) return false;
  unsigned char right[32];
  if (crypto_core_ed25519_add(right, r_bytes, ka) != 0) return false;

  return sodium_memcmp(left, right, 32) == 0;
}

bool verify_breakglass_ticket(std::string_view ticket) { return verify_breakglass_ticket(ticket, authority_pubkey()); }

bool verify_breakglass_ticket(std::string_view ticket, std::string_view pubkey_hex) {
  if (pubkey_hex.empty()) return false;
  auto parts = base::split(base::trim(ticket), ':');
  if (parts.size() != 3) return false;
  std::string message = std::string(parts[0]) + ":" + std::string(parts[1]);
  const auto signature = base::from_hex(parts[2]);
  if (!signature) return false;
  return _ed25519_verify(pubkey_hex, message, *signature);
}

}  // namespace talvo::app::api
