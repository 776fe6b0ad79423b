// Break-glass administrator reset: the ticket check, its signature
// verification and the identifier of this machine that a ticket is bound to.
//
// A ticket is "machine_id:nonce:signature" where the signature is an Ed25519
// signature over "machine_id:nonce", made against the negated Ed25519 base
// point (same y, x replaced by p - x). Signatures made against the ordinary
// base point do not verify here.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace talvo::app::api {

// The ticket authority's Ed25519 public key as 64 hex digits. Read once from
// the environment variable TALVO_AUTHORITY_PUBKEY on first use; empty (the
// default) refuses every ticket, so break-glass stays off until the owner
// installs a key of their own.
std::string authority_pubkey();
// Replaces the key for the rest of the process (start-up code and tests).
void set_authority_pubkey(std::string hex);

// Where the machine identifier is looked for, in order. The defaults are the
// real system locations; tests point them elsewhere.
struct MachineIdSources {
  std::vector<std::filesystem::path> id_files{"/etc/machine-id", "/var/lib/dbus/machine-id"};
  std::filesystem::path nic_address{"/sys/class/net/eth0/address"};
  std::filesystem::path net_class_dir{"/sys/class/net"};
};

// 16 lower-case hex digits: the start of the SHA-256 of the first source that
// yields text. Always yields an identifier.
std::string machine_id();
std::string machine_id(const MachineIdSources& sources);

// The whole ticket check against authority_pubkey(); false for any malformed
// input, never throws.
bool verify_breakglass_ticket(std::string_view ticket);
// The same check against the given key.
bool verify_breakglass_ticket(std::string_view ticket, std::string_view pubkey_hex);

// Ed25519 verification (cofactorless, [S]B = R + [k]A) with B the negated base
// point. `pub_hex` is 64 hex digits, `sig` 64 raw bytes. False for anything
// malformed.
bool _ed25519_verify(std::string_view pub_hex, std::string_view msg, std::string_view sig);

}  // namespace talvo::app::api
