#include "journal.h"

#include <chrono>
#include <fstream>

namespace instrument {
namespace {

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

std::vector<Json> ReadJournal(const std::filesystem::path& file) {
    std::vector<Json> lines;
    std::ifstream in(file, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
        Json j = Json::parse(line, nullptr, false);
        if (!j.is_discarded() && j.is_object()) {
            lines.push_back(std::move(j));
        }
    }
    return lines;
}

} // namespace instrument
