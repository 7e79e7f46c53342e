// Makes the deterministic firmware test images of the firmware sample package: a header that
// names the image, its size and its variant, then bytes of a pseudo-random sequence seeded by
// the name, so that every build makes the same file and a flashed copy is easy to check.
//   fwimage NAME SIZE OUTPUT
// The header (the first 64 bytes, blank-padded, ending in a line feed):
//   "KVR FIRMWARE IMAGE NAME SIZE"
#include "host/replace_file.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: fwimage NAME SIZE OUTPUT\n");
        return 2;
    }
    const std::string name = argv[1];
    char* end = nullptr;
    const unsigned long long size = std::strtoull(argv[2], &end, 10);
    if (end == argv[2] || *end != '\0' || size < 64 || size > (1ull << 32)) {
        std::fprintf(stderr, "fwimage: SIZE must be 64 to 4 GiB\n");
        return 2;
    }
    const std::string temp = std::string(argv[3]) + ".new";
    std::FILE* out = std::fopen(temp.c_str(), "wb");
    if (out == nullptr) {
        std::perror(temp.c_str());
        return 1;
    }
    std::string header = "KVR FIRMWARE IMAGE " + name + " " + std::to_string(size);
    header.resize(63, ' ');
    header += '\n';
    std::uint64_t state = 1469598103934665603ull;
    for (unsigned char c : name) {
        state = (state ^ c) * 1099511628211ull;
    }
    std::vector<unsigned char> chunk(1 << 16);
    unsigned long long written = 0;
    bool ok = std::fwrite(header.data(), 1, header.size(), out) == header.size();
    written = header.size();
    while (ok && written < size) {
        for (std::size_t i = 0; i < chunk.size(); i += 8) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            std::memcpy(&chunk[i], &state, 8);
        }
        const std::size_t n =
            static_cast<std::size_t>(std::min<unsigned long long>(chunk.size(), size - written));
        ok = std::fwrite(chunk.data(), 1, n, out) == n;
        written += n;
    }
    ok = std::fclose(out) == 0 && ok;
    if (!ok || host::ReplaceFile(temp, argv[3])) {
        std::perror(argv[3]);
        std::remove(temp.c_str());
        return 1;
    }
    return 0;
}
