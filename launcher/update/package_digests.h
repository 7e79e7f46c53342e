// The launcher's side of the digest table (wire/digest_table.h): SHA-256 over the blocks the
// payload check reads, and the instrument's public keys that make signatures mandatory.
#pragma once

#include "ce/types.h"
#include "items/update_item.h"
#include "wire/digest_table.h"

#include <array>
#include <cstdint>
#include <span>
#include <vector>

// SHA-256 of every block handed to it.
struct evp_md_ctx_st; // the crypto library's hash state, seen only by this layer's sources

class Sha256Sink final : public PayloadBlockSink {
  public:
    Sha256Sink();
    ~Sha256Sink();
    Sha256Sink(const Sha256Sink&) = delete;
    Sha256Sink& operator=(const Sha256Sink&) = delete;
    void Add(const BYTE* data, DWORD size) override;
    // The digest of everything added; the sink is spent afterwards. When the library failed
    // (no memory for its state) it is all zeros, which matches no payload: the check fails.
    Digest Finish();

  private:
    evp_md_ctx_st* context_;
    bool failed_ = false;
};

// False when the crypto library cannot be set up.
bool InitDigests();

// The id of a public key: the first 8 bytes of its SHA-256.
std::array<unsigned char, kKeyIdSize> KeyIdOf(std::span<const unsigned char, kPublicKeySize> key);

// The public keys of "\Windows\setupkeys\*.pub". Any such file makes signatures mandatory;
// a file that does not hold a key line counts for that but gives no key.
struct InstrumentKeys {
    bool demanded = false;
    std::vector<std::array<unsigned char, kPublicKeySize>> keys;
};
InstrumentKeys LoadInstrumentKeys();

enum class SignatureVerdict { Valid, NotSigned, UnknownKey, Invalid };

// The table's signature judged against the instrument's keys.
SignatureVerdict JudgeSignature(const DigestTable& table, const InstrumentKeys& keys);
