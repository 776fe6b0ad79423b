// A stand-in for the ticket authority: signs break-glass tickets with
// Ed25519 carried out over the negated base point, the way the server checks
// them. It can also make ordinary Ed25519 signatures from the same seed,
// which the server must refuse.
#pragma once

#include <string>
#include <string_view>

namespace talvo::test {

class TicketSigner {
 public:
  // A fresh random key pair.
  TicketSigner();
  // A key pair from a 32-byte seed.
  explicit TicketSigner(std::string_view seed32);

  // The public key over the negated base, 64 lower-case hex digits.
  const std::string& public_key_hex() const { return public_hex_; }
  // The 64-byte signature over the negated base.
  std::string sign(std::string_view message) const;
  // "machine_id:nonce:<128 hex digits>".
  std::string ticket(std::string_view machine_id, std::string_view nonce) const;

  // The ordinary Ed25519 key and signature for the same seed.
  std::string standard_public_key_hex() const;
  std::string sign_standard(std::string_view message) const;
  std::string standard_ticket(std::string_view machine_id, std::string_view nonce) const;

 private:
  std::string seed_;
  unsigned char scalar_[32];
  unsigned char prefix_[32];
  unsigned char public_[32];
  std::string public_hex_;
};

std::string hex_of(std::string_view bytes);

}  // namespace talvo::test
