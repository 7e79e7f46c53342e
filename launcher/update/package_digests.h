// The launcher's side of the digest table (wire/digest_table.h): SHA-256 over the blocks the
// payload check reads, and the instrument's public keys that make signatures mandatory. The
// hashing and the signature's judgement are those of trust/package_trust.h, which the
// instrument uses for its own check.
#pragma once

#include "ce/types.h"
#include "items/update_item.h"
#include "trust/package_trust.h"
#include "wire/digest_table.h"

#include <vector>

// SHA-256 of every block handed to it.
class Sha256Sink final : public PayloadBlockSink {
  public:
    void Add(const BYTE* data, DWORD size) override { sha_.Add(data, size); }
    // The digest of everything added; the sink is spent afterwards. When the library failed
    // (no memory for its state) it is all zeros, which matches no payload: the check fails.
    Digest Finish() { return sha_.Finish(); }

  private:
    trust::Sha256 sha_;
};

// False when the crypto library cannot be set up.
inline bool InitDigests() {
    return trust::InitSignatures();
}

// The public keys of "\Windows\setupkeys\*.pub". Any such file makes signatures mandatory;
// a file that does not hold a key line counts for that but gives no key.
struct InstrumentKeys {
    bool demanded = false;
    std::vector<trust::PublicKey> keys;
};
InstrumentKeys LoadInstrumentKeys();
