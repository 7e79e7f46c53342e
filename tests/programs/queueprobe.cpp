// A program of the instrument that exercises the status queue across processes. The parent
// runs a scenario and starts copies of itself as children; results go to stdout as lines.
//   attach NAME        create NAME, post 3 texts, let a child attach and take them and post
//                      2 more, then take those 2
//   killed NAME        a child takes the queue mutex and is killed holding it; then post
//   lifetime NAME      a child creates NAME, posts and ends; then create NAME again
//   full NAME          a child fills NAME with 31 records; the 32nd put here is dropped
//   parent-of LINE     hold the launcher's queue, start "\\ROMDisk\\Setup.exe" with LINE and
//                      print the texts it posted
// Child verbs: child-attach NAME, child-hold NAME, child-post NAME, child-fill NAME
#include "ce/kernel.h"
#include "ce/sync.h"
#include "ce/winmain.h"
#include "channels/status_queue.h"
#include "probe_text.h"

#include <chrono>
#include <cstdio>
#include <string>

namespace {

// Path given to CreateProcessW for each child that runs this same program, so the program must be
// installed here. The verb in the command line picks the child's role.
const WCHAR* kSelf = u"\\Windows\\queueprobe.exe";

using probe_text::Narrow;

// The line holds only verb and name, with no program name in front, because WinMain splits it at
// the first blank. On success the caller must close both handles in pi.
bool StartChild(const std::u16string& line, PROCESS_INFORMATION& pi) {
    return CreateProcessW(kSelf, line.c_str(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                          nullptr, &pi) != 0;
}

// Blocks until the child ends or 30 s pass, so the caller leaves the queue alone meanwhile.
// 0xFFFFFFFF means the child did not start.
DWORD RunChild(const std::u16string& line) {
    PROCESS_INFORMATION pi{};
    if (!StartChild(line, pi)) {
        return 0xFFFFFFFFu;
    }
    WaitForSingleObject(pi.hProcess, 30000);
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return code;
}

// Takes until TakeRecord reports nothing more. The label tells parent and child apart, as both
// print the same kind of line.
void TakeAll(StatusQueue& q, const char* who) {
    StatusRecord r{};
    while (q.TakeRecord(r)) {
        std::printf("%s took %s\n", who, Narrow(r.text).c_str());
    }
}

int Attach(const std::u16string& name) {
    StatusQueue q(name.c_str());
    std::printf("parent creator %d\n", q.IsCreator() ? 1 : 0);
    q.PostText(u"p1");
    q.PostText(u"p2");
    q.PostText(u"p3");
    // q stays open across this call, so the child finds an existing queue with p1 to p3 in it.
    // Exit code 7 shows that ChildAttach ran to its end.
    DWORD code = RunChild(u"child-attach " + name);
    std::printf("child exit %u\n", code);
    TakeAll(q, "parent");
    return 0;
}

int ChildAttach(const std::u16string& name) {
    StatusQueue q(name.c_str());
    std::printf("child creator %d\n", q.IsCreator() ? 1 : 0);
    TakeAll(q, "child");
    // Posted only after TakeAll has emptied the queue; posted earlier, the child would take its
    // own texts and leave none for the parent.
    q.PostText(u"c1");
    q.PostText(u"c2");
    return 7;
}

int Killed(const std::u16string& name) {
    StatusQueue q(name.c_str());
    std::u16string readyName = name + u"_READY";
    // Manual-reset and unsignalled at first: once the child sets it, it stays set, so the signal
    // is not lost if the child is quicker than the parent's wait.
    HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, readyName.c_str());
    PROCESS_INFORMATION pi{};
    if (!StartChild(u"child-hold " + name, pi)) {
        return 1;
    }
    // 10 s outlasts the 5 s that ChildHold waits for the mutex.
    if (WaitForSingleObject(ready, 10000) != WAIT_OBJECT_0) {
        std::printf("child never held the mutex\n");
        return 1;
    }
    TerminateProcess(pi.hProcess, 9);
    // The clock starts after the kill, so it times only how long the post takes with the mutex's
    // owner gone.
    auto start = std::chrono::steady_clock::now();
    BOOL posted = q.PostText(u"after kill");
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - start)
                  .count();
    std::printf("posted %d within %s\n", posted, ms < 5000 ? "bound" : "too long");
    StatusRecord r{};
    BOOL taken = q.TakeRecord(r);
    std::printf("taken %d %s\n", taken, Narrow(r.text).c_str());
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    CloseHandle(ready);
    return 0;
}

int ChildHold(const std::u16string& name) {
    // Takes the mutex directly by name, not through a StatusQueue. The suffix must match the
    // queue's own, or the parent's post would meet no held mutex.
    std::u16string mutexName = name + u"_MUTEX_SUB";
    HANDLE mutex = CreateMutexW(nullptr, FALSE, mutexName.c_str());
    if (WaitForSingleObject(mutex, 5000) != WAIT_OBJECT_0) {
        return 1;
    }
    std::u16string readyName = name + u"_READY";
    HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, readyName.c_str());
    // Set only once the mutex is owned, so the parent cannot kill this process too early.
    SetEvent(ready);
    Sleep(60000); // killed here, holding the mutex
    return 0;
}

int Lifetime(const std::u16string& name) {
    // Runs before this process opens the queue, so the child is its only user here and nothing of
    // the parent's keeps it alive.
    DWORD code = RunChild(u"child-post " + name);
    std::printf("child exit %u\n", code);
    StatusQueue q(name.c_str());
    std::printf("creator %d\n", q.IsCreator() ? 1 : 0);
    StatusRecord r{};
    std::printf("empty %d\n", q.TakeRecord(r) ? 0 : 1);
    return 0;
}

int ChildPost(const std::u16string& name) {
    StatusQueue q(name.c_str());
    q.PostText(u"left behind");
    // The exit code carries the result to Lifetime: 3 if this process created the queue, 4 if it
    // attached to an existing one.
    return q.IsCreator() ? 3 : 4;
}

int Full(const std::u16string& name) {
    StatusQueue q(name.c_str());
    DWORD code = RunChild(u"child-fill " + name);
    std::printf("child exit %u\n", code);
    // As the program sees time: the instrument's clock.
    const DWORD start = GetTickCount();
    BOOL put = q.PostText(u"one too many");
    const DWORD ms = GetTickCount() - start;
    std::printf("put %d after %s\n", put, ms >= 450 && ms < 1500 ? "about 500 ms" : "wrong time");
    int inOrder = 0;
    StatusRecord r{};
    while (q.TakeRecord(r)) {
        std::u16string expected = u"record " + std::u16string(1, char16_t(u'A' + inOrder));
        if (std::u16string(r.text) != expected) {
            break;
        }
        ++inOrder;
    }
    std::printf("in order %d\n", inOrder);
    return 0;
}

int ChildFill(const std::u16string& name) {
    StatusQueue q(name.c_str());
    int stored = 0;
    for (int i = 0; i < 31; ++i) {
        std::u16string text = u"record " + std::u16string(1, char16_t(u'A' + i));
        stored += q.PostText(text.c_str()) ? 1 : 0;
    }
    // Reaches Full as the exit code, 31 when each post succeeded.
    return stored;
}

int ParentOf(const std::u16string& line) {
    // Created before the launch, so the queue exists when the program posts and still holds the
    // texts after it ends.
    StatusQueue q(u"SETUPMRLTALL_CMNMEM");
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(u"\\ROMDisk\\Setup.exe", line.c_str(), nullptr, nullptr, FALSE, 0, nullptr,
                        nullptr, nullptr, &pi)) {
        return 1;
    }
    WaitForSingleObject(pi.hProcess, 30000);
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    std::printf("child exit %u\n", code);
    StatusRecord r{};
    while (q.TakeRecord(r)) {
        // Records of other kinds are taken off the queue too, but not printed.
        if (r.kind == kStatusText) {
            std::printf("text %s\n", Narrow(r.text).c_str());
        }
    }
    return 0;
}

} // namespace

int WinMain(HINSTANCE, HINSTANCE, LPWSTR commandLine, int) {
    // Line buffering sends each line out at its newline, even into a pipe, so lines of parent and
    // child keep their order.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::u16string line = commandLine;
    std::size_t blank = line.find(u' ');
    if (blank == std::u16string::npos) {
        return 87;
    }
    std::u16string verb = line.substr(0, blank);
    // Only the first blank splits, so "parent-of a b" passes "a b" on whole.
    std::u16string name = line.substr(blank + 1);
    if (verb == u"attach") {
        return Attach(name);
    }
    if (verb == u"child-attach") {
        return ChildAttach(name);
    }
    if (verb == u"killed") {
        return Killed(name);
    }
    if (verb == u"child-hold") {
        return ChildHold(name);
    }
    if (verb == u"lifetime") {
        return Lifetime(name);
    }
    if (verb == u"parent-of") {
        return ParentOf(name);
    }
    if (verb == u"full") {
        return Full(name);
    }
    if (verb == u"child-fill") {
        return ChildFill(name);
    }
    if (verb == u"child-post") {
        return ChildPost(name);
    }
    return 87;
}
