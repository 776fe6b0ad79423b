/*
 * Signs messages with Ed25519 arithmetic over the negated base point -B, and with plain libsodium
 * Ed25519 from the same seed. The seed constructor hashes the seed into a secret scalar and a
 * nonce prefix and derives the public key from the scalar. sign() works from those three fixed
 * fields, while the standard functions start again from the seed. Both ticket functions sign the
 * text before the last colon and append the signature in hex.
 */
#include "support/ticket_signer.hpp"

#include <openssl/evp.h>
#include <sodium.h>

#include <stdexcept>

namespace talvo::test {

namespace {

void sha512(std::initializer_list<std::string_view> parts, unsigned char out[64]) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha512(), nullptr);
  for (auto p : parts) EVP_DigestUpdate(ctx, p.data(), p.size());
  EVP_DigestFinal_ex(ctx, out, nullptr);
  EVP_MD_CTX_free(ctx);
}

std::string_view view(const unsigned char* p, std::size_t n) { return {reinterpret_cast<const char*>(p), n}; }

// [n](-B): the ordinary base multiple with its sign bit flipped.
void neg_base_mul(unsigned char out[32], const unsigned char n[32]) {
  // Callers pass scalars already reduced modulo the group order; clamping here would change them
  // and break the sum in sign().
  if (crypto_scalarmult_ed25519_base_noclamp(out, n) != 0) throw std::runtime_error("zero scalar");
  out[31] ^= 0x80;
}

}  // namespace

std::string hex_of(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 0x0f]);
  }
  return out;
}

// The lambda runs before the target constructor's body, so it must initialise libsodium itself
// before drawing random bytes. The second sodium_init then returns 1, which passes the check.
TicketSigner::TicketSigner() : TicketSigner([] {
  if (sodium_init() < 0) throw std::runtime_error("sodium_init");
  std::string seed(32, '\0');
  randombytes_buf(seed.data(), seed.size());
  return seed;
}()) {}

TicketSigner::TicketSigner(std::string_view seed32) : seed_(seed32) {
  if (sodium_init() < 0) throw std::runtime_error("sodium_init");
  if (seed_.size() != 32) throw std::invalid_argument("seed must be 32 bytes");
  unsigned char h[64];
  sha512({seed_}, h);
  h[0] &= 248;
  h[31] &= 127;
  h[31] |= 64;
  // The reduction reads 64 little-endian bytes, so the 32-byte scalar is padded with zeros at its
  // high end.
  unsigned char wide[64] = {};
  std::copy(h, h + 32, wide);
  crypto_core_ed25519_scalar_reduce(scalar_, wide);
  std::copy(h + 32, h + 64, prefix_);
  neg_base_mul(public_, scalar_);
  public_hex_ = hex_of(view(public_, 32));
}

std::string TicketSigner::sign(std::string_view message) const {
  unsigned char h[64];
  // The nonce depends only on prefix and message, so signing the same message twice gives the same
  // bytes.
  sha512({view(prefix_, 32), message}, h);
  unsigned char r[32];
  crypto_core_ed25519_scalar_reduce(r, h);
  unsigned char big_r[32];
  neg_base_mul(big_r, r);
  // h is reused for the challenge k. With s = r + k*a, multiplying -B by s gives R + k*A, the
  // equation a verifier over -B checks.
  sha512({view(big_r, 32), view(public_, 32), message}, h);
  unsigned char k[32];
  crypto_core_ed25519_scalar_reduce(k, h);
  unsigned char ka[32];
  crypto_core_ed25519_scalar_mul(ka, k, scalar_);
  unsigned char s[32];
  crypto_core_ed25519_scalar_add(s, r, ka);
  return std::string(view(big_r, 32)) + std::string(view(s, 32));
}

std::string TicketSigner::ticket(std::string_view machine_id, std::string_view nonce) const {
  std::string message = std::string(machine_id) + ":" + std::string(nonce);
  return message + ":" + hex_of(sign(message));
}

std::string TicketSigner::standard_public_key_hex() const {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(pk, sk, reinterpret_cast<const unsigned char*>(seed_.data()));
  return hex_of(view(pk, sizeof pk));
}

std::string TicketSigner::sign_standard(std::string_view message) const {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(pk, sk, reinterpret_cast<const unsigned char*>(seed_.data()));
  unsigned char sig[crypto_sign_BYTES];
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(), sk);
  return std::string(view(sig, sizeof sig));
}

std::string TicketSigner::standard_ticket(std::string_view machine_id, std::string_view nonce) const {
  std::string message = std::string(machine_id) + ":" + std::string(nonce);
  return message + ":" + hex_of(sign_standard(message));
}

}  // namespace talvo::test
