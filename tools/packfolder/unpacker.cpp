#include "tools/packfolder/unpacker.h"

#include "tools/packfolder/ce_file_io.h"
#include "tools/packfolder/ce_paths.h"
#include "tools/packfolder/exit_codes.h"

#include <algorithm>

namespace packfolder {

std::size_t Unpacker::WorkersFor(const std::vector<Entry>& entries) {
    std::size_t workers = 1;
    for (const Entry& entry : entries) {
        if (workers == kWorkers) {
            break;
        }
        workers += entry.size >= kWorthAWorker ? 1 : 0;
    }
    return workers;
}

int Unpacker::PrepareAll(const std::u16string& input, std::uint64_t inputSize,
                         const std::vector<Entry>& entries, std::string& message) {
    entries_ = &entries;
    placements_.Reset(entries);
    // No more workers than entries; the last one is this thread, which would only wait.
    const std::size_t count =
        std::max<std::size_t>(1, std::min(WorkersFor(entries), entries.size()));
    Worker workers[kWorkers];
    for (std::size_t i = 0; i < count; ++i) {
        Worker& w = workers[i];
        w.unpacker = this;
        w.input = CreateFileW(input.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
        if (w.input == INVALID_HANDLE_VALUE) {
            const DWORD e = GetLastError();
            EnterCriticalSection(&lock_);
            Fail(kExitInput, "cannot open (error " + std::to_string(e) + ")");
            LeaveCriticalSection(&lock_);
            break;
        }
        w.size = inputSize;
        w.thread =
            i + 1 < count ? CreateThread(nullptr, 0, &Unpacker::Work, &w, 0, nullptr) : nullptr;
        if (w.thread == nullptr) {
            Work(&w); // the last worker, or no thread to spare: this one works
        }
    }
    for (Worker& w : workers) {
        if (w.thread != nullptr) {
            WaitForSingleObject(w.thread, INFINITE);
            CloseHandle(w.thread);
        }
        if (w.input != INVALID_HANDLE_VALUE) {
            CloseHandle(w.input);
        }
    }
    if (code_ != 0) {
        message = failure_;
    }
    return code_;
}

bool Unpacker::Place(std::string& message) {
    const std::vector<std::u16string> folders = placements_.FoldersWritten();
    if (!flusher_.Finish(message) || !FlushFolders(folders, message)) {
        return false;
    }
    return placements_.Rename(message) && FlushFolders(placements_.FoldersWritten(), message);
}

DWORD Unpacker::Work(LPVOID parameter) {
    auto* w = static_cast<Worker*>(parameter);
    Unpacker& u = *w->unpacker;
    CeFileSource source(w->input, w->size);
    Extractor extractor;
    for (;;) {
        EnterCriticalSection(&u.lock_);
        if (u.code_ != 0 || u.next_ >= u.entries_->size()) {
            LeaveCriticalSection(&u.lock_);
            return 0;
        }
        const std::size_t index = u.next_++;
        std::string message;
        HANDLE file = u.placements_.CreateTemporary(index, (*u.entries_)[index].cePath, message);
        if (file == INVALID_HANDLE_VALUE) {
            u.Fail(kExitPlace, message);
        }
        LeaveCriticalSection(&u.lock_);
        if (file == INVALID_HANDLE_VALUE) {
            return 0;
        }
        u.Write(source, extractor, index, file);
    }
}

void Unpacker::Write(Source& source, Extractor& extractor, std::size_t index, HANDLE file) {
    const Entry& entry = (*entries_)[index];
    CeFileSink sink(file);
    Error error;
    const bool written = extractor.Extract(source, entry, index, sink, error);
    const bool large = written && entry.size >= kFlushedAlone;
    if (large) {
        // With entries left, the flush runs while this worker decompresses the next one; with
        // none, the worker would only wait for it, so it flushes the file itself.
        EnterCriticalSection(&lock_);
        const bool more = code_ == 0 && next_ < entries_->size();
        std::string message;
        if (more && !flusher_.Hand(file, entry.cePath, message)) {
            Fail(kExitPlace, message);
        }
        LeaveCriticalSection(&lock_);
        if (more) {
            return;
        }
    }
    const bool flushed = !large || FlushFileBuffers(file) != FALSE;
    const DWORD flushError =
        flushed ? 0 : (GetLastError() != 0 ? GetLastError() : ERROR_WRITE_FAULT);
    const bool closed = CloseHandle(file) != FALSE;
    const DWORD closeError = closed ? 0 : GetLastError();
    if (written && flushed && closed) {
        return;
    }
    EnterCriticalSection(&lock_);
    if (!written && error.fault != Fault::Sink) {
        Fail(error.fault == Fault::Read ? kExitInput : kExitDamaged, error.message);
    } else {
        const DWORD code = !written ? sink.error : !flushed ? flushError : closeError;
        Fail(kExitPlace,
             "\"" + Utf8(entry.cePath) + "\": cannot write (error " + std::to_string(code) + ")");
    }
    LeaveCriticalSection(&lock_);
}

void Unpacker::Fail(int code, const std::string& message) {
    if (code_ == 0) {
        code_ = code;
        failure_ = message;
    }
}

} // namespace packfolder
