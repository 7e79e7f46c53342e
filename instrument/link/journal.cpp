#include "journal.h"

#include "host/write_all.h"
#include "instrument_clock.h"
#include "text.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace instrument {
namespace {

// Instrument time: with a clock that skips, the journal shows the times the programs saw.
std::int64_t NowMs() {
    return static_cast<std::int64_t>(ce_clock::InstrumentClock::NowMs());
}

} // namespace

std::uint64_t LastJournalSeq(int fd, bool* needsNewline) {
    *needsNewline = false;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) {
        return 0;
    }
    // Blocks are read backwards; `tail` holds the bytes after the last line end met so far,
    // the start of a line whose beginning lies in an earlier block.
    constexpr std::size_t kBlock = 64u << 10;
    off_t end = st.st_size;
    std::string tail;
    bool last = true;
    std::vector<char> block(kBlock);
    while (end > 0) {
        const std::size_t size = static_cast<std::size_t>(std::min<off_t>(end, kBlock));
        const off_t at = end - static_cast<off_t>(size);
        ssize_t got = pread(fd, block.data(), size, at);
        if (got != static_cast<ssize_t>(size)) {
            return 0;
        }
        if (last) {
            *needsNewline = block[size - 1] != '\n';
            last = false;
        }
        std::string text(block.data(), size);
        text += tail;
        // Every complete line in text, the last first; what precedes the first line end may
        // continue in the block before.
        std::size_t stop = text.size();
        for (;;) {
            const std::size_t newline = stop == 0 ? std::string::npos : text.rfind('\n', stop - 1);
            if (newline == std::string::npos && at > 0) {
                break;
            }
            const std::size_t from = newline == std::string::npos ? 0 : newline + 1;
            std::string_view line(text.data() + from, stop - from);
            if (!line.empty() && line.back() == '\r') {
                line.remove_suffix(1);
            }
            if (!line.empty()) {
                Json j = Json::parse(line, nullptr, false);
                if (!j.is_discarded() && IsJournalEntry(j)) {
                    auto seq = j.find("seq");
                    if (seq != j.end() && seq->is_number_unsigned()) {
                        return seq->get<std::uint64_t>();
                    }
                }
            }
            if (newline == std::string::npos) {
                break;
            }
            stop = newline;
        }
        tail = text.substr(0, stop);
        end = at;
    }
    return 0;
}

JournalWriter::JournalWriter(const std::filesystem::path& file) : bootMs_(NowMs()) {
    fd_.Reset(open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
    if (fd_) {
        // Continue the numbering of an existing journal, so that lines stay ordered across
        // boots. The descriptor is for writing only; the reading goes through another one.
        host::UniqueFd reader(open(file.c_str(), O_RDONLY | O_CLOEXEC));
        if (reader) {
            seq_ = LastJournalSeq(reader.Get(), &needsNewline_);
        }
    }
}

void JournalWriter::Write(Json entry) {
    std::lock_guard guard(lock_);
    entry["seq"] = ++seq_;
    entry["ms"] = NowMs() - bootMs_;
    std::string line = entry.dump(-1, ' ', false, Json::error_handler_t::replace);
    Append(line);
}

void JournalWriter::WriteFields(std::string_view head, std::string_view middle) {
    std::lock_guard guard(lock_);
    std::string& line = line_;
    line.clear();
    line += '{';
    line += head;
    line += ",\"ms\":";
    AppendSigned(line, NowMs() - bootMs_);
    line += ',';
    line += middle;
    line += ",\"seq\":";
    AppendDecimal(line, ++seq_);
    line += '}';
    Append(line);
}

std::uint64_t JournalWriter::LastSeq() {
    std::lock_guard guard(lock_);
    return seq_;
}

void JournalWriter::Append(std::string& line) {
    if (needsNewline_) {
        // The line cut short stays one damaged line of its own instead of taking this one.
        line.insert(line.begin(), '\n');
    }
    line += '\n';
    if (fd_ && host::WriteAll(fd_.Get(), line.data(), line.size())) {
        needsNewline_ = false;
    }
}

bool IsJournalEntry(const Json& line) {
    if (!line.is_object()) {
        return false;
    }
    auto kind = line.find("kind");
    if (kind == line.end() || !kind->is_string()) {
        return false;
    }
    enum class Type { Integer, String, Boolean };
    struct Field {
        const char* kind; // nullptr: every kind
        const char* name;
        Type type;
    };
    // The fields that the journal's readers take, by the kinds they take them of.
    static const Field fields[] = {
        {nullptr, "seq", Type::Integer},
        {nullptr, "ms", Type::Integer},
        {nullptr, "pid", Type::Integer},
        {"program_start", "path", Type::String},
        {"program_start", "command_line", Type::String},
        {"program_start", "owner", Type::Integer},
        {"program_exit", "exit_code", Type::Integer},
        {"program_exit", "signal", Type::Integer},
        {"caption", "text", Type::String},
        {"log", "text", Type::String},
        {"device_request", "code", Type::Integer},
        {"device_request", "input", Type::String},
        {"device_request", "result", Type::Boolean},
        {"restart", "value", Type::Integer},
        {"boot", "after", Type::String},
    };
    const std::string& kindText = kind->get_ref<const std::string&>();
    for (const Field& field : fields) {
        if (field.kind != nullptr && kindText != field.kind) {
            continue;
        }
        auto it = line.find(field.name);
        if (it == line.end()) {
            continue;
        }
        const bool fits = field.type == Type::Integer  ? it->is_number_integer()
                          : field.type == Type::String ? it->is_string()
                                                       : it->is_boolean();
        if (!fits) {
            return false;
        }
    }
    return true;
}

bool WriteJournalWatch(const std::filesystem::path& stateDir, int pid, std::uint64_t seq) {
    const std::filesystem::path file = stateDir / kJournalWatchFile;
    const std::filesystem::path partial =
        stateDir / (std::string(kJournalWatchFile) + "." + std::to_string(pid));
    {
        std::ofstream out(partial, std::ios::trunc);
        out << pid << ' ' << seq << '\n';
        if (!out.flush()) {
            return false;
        }
    }
    std::error_code ec;
    std::filesystem::rename(partial, file, ec);
    return !ec;
}

bool JournalWatcherBehind(const std::filesystem::path& stateDir, std::uint64_t lastSeq) {
    std::ifstream in(stateDir / kJournalWatchFile);
    int pid = 0;
    std::uint64_t seq = 0;
    if (!(in >> pid >> seq) || pid <= 0 || seq >= lastSeq) {
        return false;
    }
    return kill(pid, 0) == 0 || errno != ESRCH;
}

std::vector<Json> ReadJournal(const std::filesystem::path& file, std::size_t* damaged) {
    std::vector<Json> lines;
    std::size_t skipped = 0;
    std::ifstream in(file, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line == "\r") {
            continue;
        }
        Json j = Json::parse(line, nullptr, false);
        if (!j.is_discarded() && IsJournalEntry(j)) {
            lines.push_back(std::move(j));
        } else {
            ++skipped;
        }
    }
    if (damaged != nullptr) {
        *damaged = skipped;
    }
    return lines;
}

} // namespace instrument
