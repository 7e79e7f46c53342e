#include "tools/mkpackage/digests.h"

#include "tools/mkpackage/file_io.h"
#include "trust/package_trust.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace mkpackage {

namespace {

static_assert(crypto_sign_SECRETKEYBYTES == kSecretKeySize);
static_assert(crypto_sign_PUBLICKEYBYTES == kPublicKeySize);
static_assert(crypto_sign_BYTES == kSignatureSize);

// May be called repeatedly: sodium_init returns 1 when the library is already set up, and only a
// negative value means failure.
void InitSodium() {
    if (sodium_init() < 0) {
        Throw("the crypto library cannot be set up");
    }
}

std::string ReadSmallFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        Throw(file.string() + ": " + std::strerror(errno));
    }
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return text;
}

// Writes a new file with the mode; refuses to replace an existing one.
void WriteNewFile(const fs::path& file, const std::string& text, mode_t mode) {
    host::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (!fd) {
        Throw(file.string() + ": " + std::strerror(errno));
    }
    // The mode given to open is narrowed by the umask; the secret file must be owner-only.
    if (::fchmod(fd.Get(), mode) != 0) {
        Throw(file.string() + ": " + std::strerror(errno));
    }
    WriteAll(fd.Get(), text.data(), text.size(), file.string());
    // KeyGen goes on to the public file only after this has succeeded for the secret one.
    if (::fsync(fd.Get()) != 0) {
        Throw(file.string() + ": " + std::strerror(errno));
    }
}

} // namespace

Digest Sha256::Finish() {
    bool ok = false;
    const Digest digest = sha_.Finish(&ok);
    if (!ok) {
        Throw("the crypto library failed to hash");
    }
    return digest;
}

KeyId KeyIdOf(const PublicKey& key) {
    return trust::KeyIdOf(key);
}

std::string HexBytes(std::span<const unsigned char> bytes) {
    std::string text;
    char pair[3];
    for (unsigned char b : bytes) {
        // Padding to two digits keeps the text unambiguous: byte 0x0a gives "0a".
        std::snprintf(pair, sizeof(pair), "%02x", b);
        text += pair;
    }
    return text;
}

int KeyGen(const fs::path& name) {
    InitSodium();
    PublicKey pub{};
    SecretKey secret{};
    crypto_sign_keypair(pub.data(), secret.data());
    const fs::path secretFile = name.string() + ".key";
    const fs::path publicFile = name.string() + ".pub";
    // Checked before anything is written; otherwise an existing public file would stop the run
    // with a new secret file already on disk.
    if (fs::exists(publicFile)) {
        Throw(publicFile.string() + ": exists already");
    }
    WriteNewFile(secretFile, FormatKeyLine(kSecretKeyKind, secret), 0600);
    sodium_memzero(secret.data(), secret.size());
    WriteNewFile(publicFile, FormatKeyLine(kPublicKeyKind, pub), 0644);
    std::printf("%s, %s: key id %s\n", secretFile.c_str(), publicFile.c_str(),
                HexBytes(KeyIdOf(pub)).c_str());
    return 0;
}

PublicKey ReadPublicKey(const fs::path& file) {
    PublicKey key{};
    if (!ParseKeyLine(ReadSmallFile(file), kPublicKeyKind, key)) {
        Throw(file.string() + ": not a public key file (" + std::string(kPublicKeyKind) + " ...)");
    }
    return key;
}

SecretKey ReadSecretKey(const fs::path& file) {
    SecretKey key{};
    std::string text = ReadSmallFile(file);
    const bool ok = ParseKeyLine(text, kSecretKeyKind, key);
    // Wiped before the result is acted on, so the text is cleared when the file is refused too.
    sodium_memzero(text.data(), text.size());
    if (!ok) {
        Throw(file.string() + ": not a secret key file (" + std::string(kSecretKeyKind) + " ...)");
    }
    return key;
}

PublicKey PublicOf(const SecretKey& key) {
    PublicKey pub{};
    // A libsodium Ed25519 secret key holds the seed followed by the public key, so this only
    // copies out the second half.
    crypto_sign_ed25519_sk_to_pk(pub.data(), key.data());
    return pub;
}

std::array<unsigned char, kSignatureSize> Sign(std::span<const unsigned char> message,
                                               const SecretKey& key) {
    InitSodium();
    std::array<unsigned char, kSignatureSize> signature{};
    crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(), key.data());
    return signature;
}

std::string SignatureFault(const DigestTable& table, const PublicKey& key) {
    InitSodium();
    const PublicKey keys[] = {key};
    switch (trust::JudgeSignature(table, keys)) {
    case trust::SignatureVerdict::Valid:
        break;
    case trust::SignatureVerdict::NotSigned:
        return "digest table: not signed";
    case trust::SignatureVerdict::UnknownKey:
        return "digest table: signed with key id " + HexBytes(table.KeyId()) +
               ", the key given is " + HexBytes(KeyIdOf(key));
    case trust::SignatureVerdict::Invalid:
        return "digest table: the signature does not hold (key id " + HexBytes(KeyIdOf(key)) + ")";
    }
    return {};
}

} // namespace mkpackage
