#include "update/package_digests.h"

#include "ce/kernel.h"
#include "util/owned_handle.h"
#include "util/system_utils.h"

#include <algorithm>
#include <openssl/evp.h>
#include <sodium.h>
#include <string_view>

namespace {

constexpr WCHAR kKeyFolder[] = u"\\Windows\\setupkeys";
constexpr WCHAR kKeyPattern[] = u"\\Windows\\setupkeys\\*.pub";
// A key line is about 90 characters; anything much longer is not a key file.
constexpr DWORD kKeyFileLimit = 512;

static_assert(crypto_hash_sha256_BYTES == kDigestSize);
static_assert(crypto_sign_PUBLICKEYBYTES == kPublicKeySize);
static_assert(crypto_sign_BYTES == kSignatureSize);

// Reads a key file through the platform; false when it cannot be read or holds no key line.
bool ReadKeyFile(LPCWSTR path, std::array<unsigned char, kPublicKeySize>& key) {
    const util::OwnedFile file(CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr,
                                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.IsValid()) {
        return false;
    }
    char text[kKeyFileLimit];
    DWORD got = 0;
    if (!ReadFile(file.Get(), text, kKeyFileLimit, &got, nullptr) || got == kKeyFileLimit) {
        return false;
    }
    return ParseKeyLine(std::string_view(text, got), kPublicKeyKind, key);
}

} // namespace

// SHA-256 comes from libcrypto, which uses the processor's SHA instructions where there are
// any; the signatures from libsodium.
Sha256Sink::Sha256Sink() : context_(EVP_MD_CTX_new()) {
    failed_ = context_ == nullptr || EVP_DigestInit_ex(context_, EVP_sha256(), nullptr) != 1;
}

Sha256Sink::~Sha256Sink() {
    EVP_MD_CTX_free(context_);
}

void Sha256Sink::Add(const BYTE* data, DWORD size) {
    if (!failed_ && EVP_DigestUpdate(context_, data, size) != 1) {
        failed_ = true;
    }
}

Digest Sha256Sink::Finish() {
    Digest digest{};
    unsigned int length = 0;
    if (failed_ || EVP_DigestFinal_ex(context_, digest.data(), &length) != 1 ||
        length != kDigestSize) {
        digest.fill(0);
    }
    failed_ = true; // spent
    return digest;
}

bool InitDigests() {
    return sodium_init() >= 0;
}

std::array<unsigned char, kKeyIdSize> KeyIdOf(std::span<const unsigned char, kPublicKeySize> key) {
    Digest digest{};
    crypto_hash_sha256(digest.data(), key.data(), key.size());
    std::array<unsigned char, kKeyIdSize> id{};
    std::copy_n(digest.begin(), kKeyIdSize, id.begin());
    return id;
}

InstrumentKeys LoadInstrumentKeys() {
    InstrumentKeys result;
    WIN32_FIND_DATAW found{};
    const util::OwnedFind find(FindFirstFileW(kKeyPattern, &found));
    if (find.Get() == INVALID_HANDLE_VALUE) {
        return result;
    }
    do {
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            continue;
        }
        result.demanded = true;
        WCHAR path[MAX_PATH];
        std::array<unsigned char, kPublicKeySize> key{};
        if (JoinText(path, MAX_PATH, kKeyFolder, u"\\", found.cFileName) &&
            ReadKeyFile(path, key)) {
            result.keys.push_back(key);
        }
    } while (FindNextFileW(find.Get(), &found));
    return result;
}

SignatureVerdict JudgeSignature(const DigestTable& table, const InstrumentKeys& keys) {
    if (!table.Signed()) {
        return SignatureVerdict::NotSigned;
    }
    for (const auto& key : keys.keys) {
        const auto id = KeyIdOf(key);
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
