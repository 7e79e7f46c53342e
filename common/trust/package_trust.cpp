#include "trust/package_trust.h"

#include <algorithm>
#include <memory>
// The SHA-256 functions themselves, not the provider interface (EVP) that OpenSSL 3 would have
// them replaced with: the same processor code, without the providers' set-up (configuration
// file, algorithm tables) at the first digest, and a static link takes only them.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>
#include <sodium.h>
#include <vector>

namespace trust {

static_assert(crypto_sign_PUBLICKEYBYTES == kPublicKeySize);
static_assert(crypto_sign_BYTES == kSignatureSize);
static_assert(crypto_hash_sha256_BYTES == kDigestSize);

// libcrypto uses the processor's SHA instructions where there are any.
Sha256::Sha256() : context_(new SHA256_CTX) {
    failed_ = SHA256_Init(context_) != 1;
}

Sha256::~Sha256() {
    delete context_;
}

void Sha256::Add(const void* data, std::size_t size) {
    if (!failed_ && SHA256_Update(context_, data, size) != 1) {
        failed_ = true;
    }
}

Digest Sha256::Finish(bool* ok) {
    Digest digest{};
    const bool hashed = !failed_ && SHA256_Final(digest.data(), context_) == 1;
    if (!hashed) {
        digest.fill(0);
    }
    failed_ = true; // spent
    if (ok != nullptr) {
        *ok = hashed;
    }
    return digest;
}

bool InitSignatures() {
    return sodium_init() >= 0;
}

KeyId KeyIdOf(const PublicKey& key) {
    Digest digest{};
    crypto_hash_sha256(digest.data(), key.data(), key.size());
    KeyId id{};
    std::copy_n(digest.begin(), kKeyIdSize, id.begin());
    return id;
}

SignatureVerdict JudgeSignature(const DigestTable& table, std::span<const PublicKey> keys) {
    if (!table.Signed()) {
        return SignatureVerdict::NotSigned;
    }
    for (const PublicKey& key : keys) {
        const KeyId id = KeyIdOf(key);
        if (!std::equal(id.begin(), id.end(), table.KeyId().begin())) {
            continue;
        }
        const auto message = table.SignedBytes();
        return crypto_sign_verify_detached(table.Signature().data(), message.data(), message.size(),
                                           key.data()) == 0
                   ? SignatureVerdict::Valid
                   : SignatureVerdict::Invalid;
    }
    return SignatureVerdict::UnknownKey;
}

namespace {

constexpr std::size_t kChunk = 1 << 16;

// Offset just after the second occurrence of the marker, 0 when there is none.
std::uint64_t FindPackage(FileSource& file, std::vector<unsigned char>& chunk) {
    PackageMarkerMatcher matcher;
    const std::uint64_t size = file.Size();
    for (std::uint64_t offset = 0; offset < size;) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, size - offset));
        if (!file.ReadAt(offset, chunk.data(), n)) {
            return 0;
        }
        for (std::size_t i = 0; i < n;) {
            i += matcher.Scan(chunk.data() + i, n - i);
            if (matcher.Found() == 2) {
                return offset + i;
            }
        }
        offset += n;
    }
    return 0;
}

// The SHA-256 of `length` bytes at `offset`; false when they cannot be read.
bool DigestOf(FileSource& file, std::uint64_t offset, std::uint64_t length,
              std::vector<unsigned char>& chunk, Digest& digest) {
    Sha256 sha;
    while (length > 0) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, length));
        if (!file.ReadAt(offset, chunk.data(), n)) {
            return false;
        }
        sha.Add(chunk.data(), n);
        offset += n;
        length -= n;
    }
    digest = sha.Finish();
    return true;
}

PackageVerdict Refuse(std::string reason) {
    PackageVerdict verdict;
    verdict.hasPackage = true;
    verdict.reason = std::move(reason);
    return verdict;
}

} // namespace

PackageVerdict VerifySignedPackage(FileSource& file, std::span<const PublicKey> keys) {
    std::vector<unsigned char> chunk(kChunk);
    const std::uint64_t fileSize = file.Size();
    const std::uint64_t packageAt = FindPackage(file, chunk);
    if (packageAt == 0) {
        return {};
    }
    if (fileSize > kMaxPackagePosition) {
        return Refuse("the package is broken: the file reaches 2 GiB");
    }
    unsigned char headerBytes[kPackageHeaderSize];
    if (!file.ReadAt(packageAt, headerBytes, sizeof headerBytes)) {
        return Refuse("the package is broken: its header is cut off");
    }
    const PackageHeader header = LoadPackageHeader(headerBytes);
    const std::uint64_t tableAt = packageAt + kPackageHeaderSize;
    if (CheckPackageHeader(header, fileSize - tableAt) != PackageTableFault::None) {
        return Refuse("the package is broken: its header does not give a table in the file");
    }
    std::vector<unsigned char> table(header.blockSize - kPackageHeaderSize);
    if (!file.ReadAt(tableAt, table.data(), table.size()) ||
        CheckPackageTable(header, table) != PackageTableFault::None) {
        return Refuse("the package is broken: its table does not give its check value");
    }
    const auto read = [&file](std::uint64_t offset, unsigned char* out, std::uint32_t length) {
        return file.ReadAt(offset, out, length);
    };
    std::vector<unsigned char> digestBytes;
    DigestTable digests;
    const std::uint64_t payloadBase = packageAt + header.blockSize;
    const DigestSearch search =
        FindDigestTable(table, payloadBase, fileSize, read, digestBytes, digests);
    switch (search.fault) {
    case DigestSearchFault::None:
        break;
    case DigestSearchFault::PastEnd:
        return Refuse("the package is broken: entry " + std::to_string(search.faultEntry) +
                      " runs past the end of the file");
    case DigestSearchFault::Check:
    case DigestSearchFault::Several:
    case DigestSearchFault::Malformed:
        return Refuse("the package is broken: its digest table (entry " +
                      std::to_string(search.faultEntry) + ") is damaged");
    }
    if (!search.found) {
        return Refuse("the package is not signed: it has no digest table");
    }
    const std::uint64_t imageSize = packageAt - kPackageMarkerLength;
    if (CheckDigestRecords(digests, table, imageSize, search.index) != DigestRecordFault::None) {
        return Refuse("the package is broken: its digest table does not describe its table");
    }
    if (!InitSignatures()) {
        return Refuse("the signature library cannot be set up");
    }
    switch (JudgeSignature(digests, keys)) {
    case SignatureVerdict::Valid:
        break;
    case SignatureVerdict::NotSigned:
        return Refuse("the package is not signed");
    case SignatureVerdict::UnknownKey:
        return Refuse("the package is signed with a key the instrument does not hold");
    case SignatureVerdict::Invalid:
        return Refuse("the package's signature is not valid");
    }
    // The signature holds for the table; now every record for the bytes it names.
    Digest digest{};
    if (!DigestOf(file, 0, imageSize, chunk, digest) || digest != digests.Record(0).digest) {
        return Refuse("the package is altered: the launcher's bytes do not give their signed "
                      "digest");
    }
    PackageTableCursor cursor(table, payloadBase);
    PackageTableRow row;
    for (std::size_t i = 0; cursor.Next(row); ++i) {
        if (i == search.index) {
            continue;
        }
        if (!DigestOf(file, row.payloadOffset, row.entry.payloadLength, chunk, digest) ||
            digest != digests.Record(DigestRecordOf(i, search.index)).digest) {
            return Refuse("the package is altered: entry " + std::to_string(i) +
                          " does not give its signed digest");
        }
    }
    PackageVerdict verdict;
    verdict.hasPackage = true;
    verdict.trusted = true;
    return verdict;
}

} // namespace trust
