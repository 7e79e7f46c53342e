#include "journal.h"

#include <chrono>
#include <fstream>

namespace instrument {
namespace {

// A steady clock is not moved by changes of the wall time; its values mean something only as
// differences, here from bootMs_.
std::int64_t NowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

} // namespace

JournalWriter::JournalWriter(std::filesystem::path file)
    : file_(std::move(file)), bootMs_(NowMs()) {
    // Continue the numbering of an existing journal, so that lines stay ordered across boots.
    for (const Json& line : ReadJournal(file_)) {
        seq_ = std::max<std::uint64_t>(seq_, line.value("seq", std::uint64_t{0}));
    }
}

void JournalWriter::Write(Json entry) {
    std::lock_guard guard(lock_);
    entry["seq"] = ++seq_;
    entry["ms"] = NowMs() - bootMs_;
    std::ofstream out(file_, std::ios::app | std::ios::binary);
    out << entry.dump(-1, ' ', false, Json::error_handler_t::replace) << '\n';
}

// A field that is absent passes, and so does an unknown kind; only a listed field of the wrong
// type rejects the line. {"kind":"log","text":5} is refused, {"kind":"beep","text":5} is accepted.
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
        // is_number_integer holds for signed and unsigned numbers but not for 3.0.
        const bool fits = field.type == Type::Integer  ? it->is_number_integer()
                          : field.type == Type::String ? it->is_string()
                                                       : it->is_boolean();
        if (!fits) {
            return false;
        }
    }
    return true;
}

// A file that cannot be opened gives no entries and a damaged count of 0, the same as an empty
// one.
std::vector<Json> ReadJournal(const std::filesystem::path& file, std::size_t* damaged) {
    std::vector<Json> lines;
    std::size_t skipped = 0;
    std::ifstream in(file, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
        // Blank lines are not damage. On other lines a '\r' before the line end needs no removal,
        // as JSON takes it for white space.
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
