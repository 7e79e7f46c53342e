#include "tools/packfolder/flusher.h"

#include "tools/packfolder/ce_paths.h"

namespace packfolder {

bool Flusher::Hand(HANDLE file, const std::u16string& target, std::string& message) {
    Job& job = jobs_[next_++ % kFlushes];
    Collect(job);
    if (!NoneFailed(message)) {
        CloseHandle(file);
        return false;
    }
    job.file = file;
    job.target = target;
    job.error = 0;
    job.thread = CreateThread(nullptr, 0, &Flusher::Run, &job, 0, nullptr);
    if (job.thread == nullptr) {
        Run(&job); // no thread to spare: flush here
        Collect(job);
        return NoneFailed(message);
    }
    return true;
}

bool Flusher::Finish(std::string& message) {
    Wait();
    return NoneFailed(message);
}

DWORD Flusher::Run(LPVOID parameter) {
    auto* job = static_cast<Job*>(parameter);
    if (!FlushFileBuffers(job->file)) {
        job->error = GetLastError() != 0 ? GetLastError() : ERROR_WRITE_FAULT;
    }
    CloseHandle(job->file);
    return 0;
}

void Flusher::Collect(Job& job) {
    if (job.thread != nullptr) {
        WaitForSingleObject(job.thread, INFINITE);
        CloseHandle(job.thread);
        job.thread = nullptr;
    }
    if (job.error != 0 && failure_.empty()) {
        failure_ =
            "\"" + Utf8(job.target) + "\": cannot write (error " + std::to_string(job.error) + ")";
    }
    job.error = 0;
}

void Flusher::Wait() {
    for (Job& job : jobs_) {
        Collect(job);
    }
}

bool Flusher::NoneFailed(std::string& message) const {
    if (failure_.empty()) {
        return true;
    }
    message = failure_;
    return false;
}

bool FlushFolders(const std::vector<std::u16string>& folders, std::string& message) {
    for (const auto& folder : folders) {
        HANDLE handle = CreateFileW(folder.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        const bool flushed = handle != INVALID_HANDLE_VALUE && FlushFileBuffers(handle);
        const DWORD error = GetLastError();
        if (handle != INVALID_HANDLE_VALUE) {
            CloseHandle(handle);
        }
        if (!flushed) {
            message = "\"" + Utf8(folder) + "\": cannot write (error " +
                      std::to_string(error != 0 ? error : ERROR_WRITE_FAULT) + ")";
            return false;
        }
    }
    return true;
}

} // namespace packfolder
