#include "instrument/link/write_cache.h"

#include "instrument/link/proto.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace instrument::power {
namespace fs = std::filesystem;

namespace {

constexpr const char* kCounterFile = "counter";
constexpr const char* kLogFile = "log";
constexpr const char* kPowerOff = kPowerOffFile;
constexpr std::uint64_t kSector = 512;

// The log's records: {"op": "content", "seq", "dev", "ino"} a pre-image (SEQ.pre) of the file
// linked as SEQ.live, live while the marker i-DEV-INO holds SEQ; {"op": "write", "seq", "of",
// "at", "size"} a write into the file of content record "of"; {"op": "name", "seq", "path",
// "from"?, "saved", "gone", "dir"} a name placed at path (moved from "from"), or taken away
// ("gone"), with the file it replaced or took away kept as SEQ.old ("saved"); {"op": "flushed",
// "seq", "folder"} the names in folder made before it are durable. Paths are relative to the
// root.

fs::path Relative(const fs::path& root, const fs::path& host) {
    return host.lexically_relative(root);
}

std::string MarkerName(dev_t dev, ino_t ino) {
    return "i-" + std::to_string(dev) + "-" + std::to_string(ino);
}

bool WriteWhole(const fs::path& file, const std::string& text) {
    const fs::path temp = file.string() + ".new";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out) {
            return false;
        }
    }
    return ::rename(temp.c_str(), file.c_str()) == 0;
}

std::string ReadWhole(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Copies the whole of the open file in into a new file at to (made whole under another name
// first, so that a file at to is always a complete copy).
bool CopyOut(int in, const fs::path& to) {
    const fs::path temp = to.string() + ".new";
    int out = ::open(temp.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
    if (out < 0) {
        return false;
    }
    bool ok = true;
    char buffer[65536];
    for (off_t at = 0;;) {
        ssize_t n = ::pread(in, buffer, sizeof buffer, at);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        for (ssize_t done = 0; ok && done < n;) {
            ssize_t w = ::write(out, buffer + done, static_cast<std::size_t>(n - done));
            if (w < 0 && errno == EINTR) {
                continue;
            }
            ok = w > 0;
            done += w > 0 ? w : 0;
        }
        if (!ok) {
            break;
        }
        at += n;
    }
    ok = ::close(out) == 0 && ok;
    return ok && ::rename(temp.c_str(), to.c_str()) == 0;
}

// Puts the bytes of the file from into the file (inode) that the link to names.
void CopyInto(const fs::path& from, const fs::path& to) {
    int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    int out = ::open(to.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (in >= 0 && out >= 0) {
        char buffer[65536];
        for (;;) {
            ssize_t n = ::read(in, buffer, sizeof buffer);
            if (n <= 0 || ::write(out, buffer, static_cast<std::size_t>(n)) != n) {
                break;
            }
        }
    }
    if (in >= 0) {
        ::close(in);
    }
    if (out >= 0) {
        ::close(out);
    }
}

} // namespace

Counter* MapCounter(const fs::path& stateDir) {
    std::error_code ec;
    fs::create_directories(stateDir / kFolder, ec);
    int fd =
        ::open((stateDir / kFolder / kCounterFile).c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) {
        return nullptr;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0 ||
        (st.st_size < static_cast<off_t>(sizeof(Counter)) && ::ftruncate(fd, sizeof(Counter)))) {
        ::close(fd);
        return nullptr;
    }
    void* mapped = ::mmap(nullptr, sizeof(Counter), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    return mapped == MAP_FAILED ? nullptr : static_cast<Counter*>(mapped);
}

bool ArmCounter(const fs::path& stateDir, std::uint64_t cutAt) {
    Counter* counter = MapCounter(stateDir);
    if (counter == nullptr) {
        return false;
    }
    // A planned cut happens once on a root: the boot after it plans none.
    const bool cutBefore = __atomic_load_n(&counter->cutDone, __ATOMIC_SEQ_CST) != 0;
    __atomic_store_n(&counter->events, 0, __ATOMIC_SEQ_CST);
    __atomic_store_n(&counter->cutAt, cutBefore ? 0 : cutAt, __ATOMIC_SEQ_CST);
    ::munmap(counter, sizeof(Counter));
    return true;
}

WriteCache::WriteCache(fs::path root, fs::path stateDir, bool torn)
    : root_(std::move(root)), dir_(std::move(stateDir) / kFolder), torn_(torn) {
    std::error_code ec;
    fs::create_directories(dir_, ec);
    counter_ = MapCounter(dir_.parent_path());
}

std::uint64_t WriteCache::NextSeq() {
    return counter_ != nullptr ? __atomic_add_fetch(&counter_->seq, 1, __ATOMIC_SEQ_CST) : 0;
}

bool WriteCache::Append(const std::string& line) {
    // One write of a whole line to a file opened for appending: the line is in the log whole
    // or not at all, whichever process wrote last.
    int fd = ::open((dir_ / kLogFile).c_str(), O_CREAT | O_WRONLY | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) {
        return false;
    }
    const std::string text = line + '\n';
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
}

bool WriteCache::BeforeChange(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        return false;
    }
    const fs::path marker = dir_ / MarkerName(st.st_dev, st.st_ino);
    struct stat markerStat;
    if (::stat(marker.c_str(), &markerStat) == 0) {
        return true; // its pre-image is kept since its last flush
    }
    const std::uint64_t seq = NextSeq();
    const std::string base = std::to_string(seq);
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    const fs::path live = dir_ / (base + ".live");
    // The handle may be open for writing only: the pre-image is read through an open of its own.
    int in = ::open(self.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        return false;
    }
    const bool copied = CopyOut(in, dir_ / (base + ".pre"));
    ::close(in);
    if (!copied ||
        ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, live.c_str(), AT_SYMLINK_FOLLOW) != 0) {
        return false;
    }
    // The record comes before the marker: a marker always names a record in the log.
    return Append(Json{{"op", "content"},
                       {"seq", seq},
                       {"dev", static_cast<std::uint64_t>(st.st_dev)},
                       {"ino", static_cast<std::uint64_t>(st.st_ino)}}
                      .dump()) &&
           WriteWhole(marker, base);
}

void WriteCache::BeforeWrite(int fd, std::uint64_t at, std::uint64_t size) {
    if (!torn_) {
        return;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        return;
    }
    const std::string of = ReadWhole(dir_ / MarkerName(st.st_dev, st.st_ino));
    if (!of.empty()) {
        Append(Json{
            {"op", "write"},
            {"seq", NextSeq()},
            {"of", std::stoull(of)},
            {"at", at},
            {"size",
             size}}.dump());
    }
}

void WriteCache::Flushed(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        return;
    }
    const fs::path marker = dir_ / MarkerName(st.st_dev, st.st_ino);
    const std::string seq = ReadWhole(marker);
    if (::unlink(marker.c_str()) == 0 && !seq.empty()) {
        ::unlink((dir_ / (seq + ".pre")).c_str());
        ::unlink((dir_ / (seq + ".live")).c_str());
    }
}

bool WriteCache::BeforePlace(const fs::path& host, const std::optional<fs::path>& from) {
    const std::uint64_t seq = NextSeq();
    struct stat st;
    bool saved = false;
    if (::lstat(host.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
        const fs::path old = dir_ / (std::to_string(seq) + ".old");
        if (::link(host.c_str(), old.c_str()) != 0) {
            return false;
        }
        saved = true;
    }
    Json record = {
        {"op", "name"}, {"seq", seq}, {"path", Relative(root_, host).string()}, {"saved", saved}};
    if (from) {
        record["from"] = Relative(root_, *from).string();
    }
    return Append(record.dump());
}

bool WriteCache::BeforeRemove(const fs::path& host, bool folder) {
    const std::uint64_t seq = NextSeq();
    if (!folder) {
        const fs::path old = dir_ / (std::to_string(seq) + ".old");
        if (::link(host.c_str(), old.c_str()) != 0) {
            return false;
        }
    }
    return Append(Json{
        {"op", "name"},
        {"seq", seq},
        {"path", Relative(root_, host).string()},
        {"gone", true},
        {"saved", !folder},
        {"dir",
         folder}}.dump());
}

void WriteCache::FolderFlushed(const fs::path& folder) {
    Append(Json{{"op", "flushed"}, {"seq", NextSeq()}, {"folder", Relative(root_, folder).string()}}
               .dump());
    // The flush makes the bytes of the folder's files durable as well.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        struct stat st;
        if (::lstat(entry.path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            const fs::path marker = dir_ / MarkerName(st.st_dev, st.st_ino);
            const std::string seq = ReadWhole(marker);
            if (::unlink(marker.c_str()) == 0 && !seq.empty()) {
                ::unlink((dir_ / (seq + ".pre")).c_str());
                ::unlink((dir_ / (seq + ".live")).c_str());
            }
        }
    }
}

CutReport ApplyPowerCut(const fs::path& root, const fs::path& stateDir, bool torn,
                        std::uint32_t seed) {
    const fs::path dir = stateDir / kFolder;
    CutReport report;
    std::vector<Json> records;
    std::map<std::string, std::uint64_t> lastFlush; // folder -> seq of its last flush
    {
        std::ifstream log(dir / kLogFile);
        for (std::string line; std::getline(log, line);) {
            Json record = Json::parse(line, nullptr, false);
            if (!record.is_object() || !record.contains("op") || !record.contains("seq")) {
                continue; // a line cut short
            }
            if (record["op"] == "flushed") {
                auto& seq = lastFlush[record.value("folder", "")];
                seq = std::max(seq, record.value("seq", std::uint64_t{0}));
            } else {
                records.push_back(std::move(record));
            }
        }
    }
    auto liveContent = [&](const Json& r) {
        return ReadWhole(dir / MarkerName(r.value("dev", dev_t{0}), r.value("ino", ino_t{0}))) ==
               std::to_string(r.value("seq", std::uint64_t{0}));
    };
    auto liveName = [&](const Json& r) {
        const std::string folder = fs::path(r.value("path", "")).parent_path().string();
        auto flushed = lastFlush.find(folder);
        return flushed == lastFlush.end() || flushed->second < r.value("seq", std::uint64_t{0});
    };
    // Records of several processes may reach the log out of the order of their numbers.
    std::sort(records.begin(), records.end(), [](const Json& a, const Json& b) {
        return a.value("seq", std::uint64_t{0}) < b.value("seq", std::uint64_t{0});
    });
    std::set<std::uint64_t> liveFiles;
    for (const Json& r : records) {
        if (r["op"] == "content" && liveContent(r)) {
            liveFiles.insert(r.value("seq", std::uint64_t{0}));
        }
    }
    // A torn write: the last write into a file whose bytes were not flushed keeps a prefix of
    // whole sectors of what it wrote, read before the file is put back.
    std::optional<std::pair<fs::path, std::pair<std::uint64_t, std::string>>> tornPart;
    if (torn) {
        for (auto it = records.rbegin(); it != records.rend(); ++it) {
            if ((*it)["op"] != "write" || !liveFiles.count(it->value("of", std::uint64_t{0}))) {
                continue;
            }
            const std::uint64_t at = it->value("at", std::uint64_t{0});
            const std::uint64_t end = at + it->value("size", std::uint64_t{0});
            std::vector<std::uint64_t> ends{at};
            for (std::uint64_t e = (at / kSector + 1) * kSector; e <= end; e += kSector) {
                ends.push_back(e);
            }
            std::mt19937 random(seed);
            const std::uint64_t keep =
                ends[std::uniform_int_distribution<std::size_t>(0, ends.size() - 1)(random)];
            const fs::path live =
                dir / (std::to_string(it->value("of", std::uint64_t{0})) + ".live");
            std::string bytes(keep - at, '\0');
            int fd = ::open(live.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd >= 0) {
                const ssize_t n = ::pread(fd, bytes.data(), bytes.size(), static_cast<off_t>(at));
                bytes.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
                ::close(fd);
                tornPart = {live, {at, bytes}};
            }
            break;
        }
    }
    std::error_code ec;
    for (auto it = records.rbegin(); it != records.rend(); ++it) {
        const Json& r = *it;
        const std::string seq = std::to_string(r.value("seq", std::uint64_t{0}));
        if (r["op"] == "content") {
            if (liveFiles.count(r.value("seq", std::uint64_t{0}))) {
                CopyInto(dir / (seq + ".pre"), dir / (seq + ".live"));
                ++report.filesRestored;
            }
            continue;
        }
        if (r["op"] != "name" || !liveName(r)) {
            continue;
        }
        const fs::path at = root / r.value("path", "");
        if (r.value("gone", false)) {
            fs::create_directories(at.parent_path(), ec);
            if (r.value("dir", false)) {
                fs::create_directory(at, ec);
            }
        } else if (r.contains("from")) {
            const fs::path from = root / r.value("from", "");
            fs::create_directories(from.parent_path(), ec);
            fs::rename(at, from, ec);
        } else {
            fs::remove_all(at, ec);
        }
        if (r.value("saved", false)) {
            fs::create_directories(at.parent_path(), ec);
            fs::rename(dir / (seq + ".old"), at, ec);
        }
        ++report.namesUndone;
    }
    if (tornPart) {
        int fd = ::open(tornPart->first.c_str(), O_WRONLY | O_CLOEXEC);
        const std::string& bytes = tornPart->second.second;
        if (fd >= 0) {
            report.torn = !bytes.empty() && ::pwrite(fd, bytes.data(), bytes.size(),
                                                     static_cast<off_t>(tornPart->second.first)) ==
                                                static_cast<ssize_t>(bytes.size());
            ::close(fd);
        }
    }
    ForgetRecords(stateDir);
    WriteWhole(stateDir / kPowerOff, "");
    return report;
}

void MarkPowerOff(const fs::path& stateDir) {
    WriteWhole(stateDir / kPowerOff, "");
}

bool TakePowerOff(const fs::path& stateDir) {
    return ::unlink((stateDir / kPowerOff).c_str()) == 0;
}

void ForgetRecords(const fs::path& stateDir) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(stateDir / kFolder, ec)) {
        if (entry.path().filename() != kCounterFile) {
            std::error_code removeError;
            fs::remove_all(entry.path(), removeError);
        }
    }
}

} // namespace instrument::power
