// The packaging tool's side of the digest table (wire/digest_table.h): SHA-256 of payloads as
// they are copied or read back, Ed25519 key pairs, signing and checking a table's signature.
#pragma once

#include "trust/package_trust.h"
#include "wire/digest_table.h"

#include <array>
#include <cstddef>
#include <filesystem>
#include <span>
#include <string>

namespace mkpackage {

// SHA-256 of everything added (the launcher's and the instrument's own); a failure of the
// crypto library is thrown as the tool's error.
class Sha256 {
  public:
    void Add(const void* data, std::size_t size) { sha_.Add(data, size); }
    Digest Finish();

  private:
    trust::Sha256 sha_;
};

using PublicKey = trust::PublicKey;
using SecretKey = std::array<unsigned char, kSecretKeySize>;
using KeyId = trust::KeyId;

// The first 8 bytes of the public key's SHA-256.
KeyId KeyIdOf(const PublicKey& key);
std::string HexBytes(std::span<const unsigned char> bytes);

// Makes NAME.key (owner-only, never over an existing file) and NAME.pub; returns the exit code.
int KeyGen(const std::filesystem::path& name);

// Read a key file; throw Failure when it holds no key of its kind.
PublicKey ReadPublicKey(const std::filesystem::path& file);
SecretKey ReadSecretKey(const std::filesystem::path& file);
// The public half of a secret key.
PublicKey PublicOf(const SecretKey& key);

// The signature of the bytes.
std::array<unsigned char, kSignatureSize> Sign(std::span<const unsigned char> message,
                                               const SecretKey& key);

// Empty when the table is signed by the key and the signature holds, else the fault.
std::string SignatureFault(const DigestTable& table, const PublicKey& key);

} // namespace mkpackage
