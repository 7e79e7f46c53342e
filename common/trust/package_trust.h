// The judgement of an update file by whoever holds public keys: SHA-256 of its pieces, the
// Ed25519 signature of its digest table, and the whole check of a file that carries a package
// (marker, header and table, digest table, signature, every record including the launcher's
// own bytes). Shared by the launcher, the packaging tool and the instrument, which starts a
// program that carries a package only when this check passes. No operating-system interface:
// the file is read through FileSource. SHA-256 comes from libcrypto, signatures from libsodium.
#pragma once

#include "wire/digest_table.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

struct SHA256state_st; // libcrypto's SHA-256 state

namespace trust {

using PublicKey = std::array<unsigned char, kPublicKeySize>;
using KeyId = std::array<unsigned char, kKeyIdSize>;

// SHA-256 of everything added. When the library fails (no memory for its state) the digest is
// all zeros, which matches no payload: a check against it fails.
class Sha256 {
  public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void Add(const void* data, std::size_t size);
    // The digest of everything added; the object is spent afterwards. ok (when given) tells
    // whether the library hashed everything (else the digest is all zeros).
    Digest Finish(bool* ok = nullptr);

  private:
    SHA256state_st* context_;
    bool failed_ = false;
};

// False when the signature library cannot be set up.
bool InitSignatures();

// The first 8 bytes of the key's SHA-256.
KeyId KeyIdOf(const PublicKey& key);

enum class SignatureVerdict { Valid, NotSigned, UnknownKey, Invalid };

// The table's signature judged against the keys: valid only when signed by one of them.
SignatureVerdict JudgeSignature(const DigestTable& table, std::span<const PublicKey> keys);

// A file read at offsets.
class FileSource {
  public:
    virtual ~FileSource() = default;
    virtual std::uint64_t Size() const = 0;
    // Reads size bytes whole, or returns false.
    virtual bool ReadAt(std::uint64_t offset, void* buffer, std::size_t size) = 0;
};

struct PackageVerdict {
    bool hasPackage = false; // the marker occurs a second time: the file carries a package
    bool trusted = false;    // every check passed
    std::string reason;      // why not, when it carries a package and is not trusted
};

// The whole check of a file that may carry a package, against the keys of the instrument.
PackageVerdict VerifySignedPackage(FileSource& file, std::span<const PublicKey> keys);

} // namespace trust
