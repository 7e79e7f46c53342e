// The other process of the cross-process kernel-object tests: started by them with a role,
// the instrument root and the objects' name prefix, it does its part of the test and ends with
// an exit code that tells the parent which step went wrong (0 when all went as expected).
#include "ce/kernel.h"
#include "ce/sync.h"
#include "ce_testing/runtime.h"
#include "instrument/link/kobject_table.h"

#include <cstring>
#include <string>

namespace {

std::u16string Wide(const std::string& text) {
    return std::u16string(text.begin(), text.end());
}

// Attaches to what the parent made, checks it and answers through the same objects.
int ShareRole(const std::u16string& name) {
    HANDLE done = OpenEventW(EVENT_ALL_ACCESS, FALSE, (name + u"EV").c_str());
    if (done == nullptr) {
        return 10;
    }
    if (GetEventData(done) != 1234) {
        return 11;
    }
    SetEventData(done, 5678);
    HANDLE mutex = CreateMutexW(nullptr, FALSE, (name + u"MX").c_str());
    if (mutex == nullptr || GetLastError() != ERROR_ALREADY_EXISTS) {
        return 12;
    }
    if (WaitForSingleObject(mutex, 0) != WAIT_TIMEOUT) {
        return 13; // the parent holds it
    }
    HANDLE mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 8192,
                                        (name + u"MAP").c_str());
    if (mapping == nullptr || GetLastError() != ERROR_ALREADY_EXISTS) {
        return 14;
    }
    auto* view = static_cast<char*>(MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 0));
    if (view == nullptr || std::strcmp(view, "from parent") != 0) {
        return 15;
    }
    std::strcpy(view, "from child");
    HANDLE go = OpenEventW(EVENT_ALL_ACCESS, FALSE, (name + u"GO").c_str());
    SetEvent(done);
    if (WaitForSingleObject(go, 10000) != WAIT_OBJECT_0) {
        return 16;
    }
    if (WaitForSingleObject(mutex, 10000) != WAIT_OBJECT_0) {
        return 17; // the parent releases it after setting go
    }
    ReleaseMutex(mutex);
    UnmapViewOfFile(view);
    CloseHandle(mapping);
    CloseHandle(mutex);
    CloseHandle(go);
    CloseHandle(done);
    return 0;
}

// Takes a mutex and makes a mapping, says so, and waits to be killed.
int HoldRole(const std::u16string& name) {
    HANDLE mutex = CreateMutexW(nullptr, FALSE, (name + u"MX").c_str());
    if (mutex == nullptr || WaitForSingleObject(mutex, 0) != WAIT_OBJECT_0) {
        return 20;
    }
    HANDLE mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096,
                                        (name + u"MAP").c_str());
    if (mapping == nullptr || GetLastError() != 0) {
        return 21;
    }
    auto* view = static_cast<char*>(MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 0));
    std::strcpy(view, "left behind");
    HANDLE ready = OpenEventW(EVENT_ALL_ACCESS, FALSE, (name + u"READY").c_str());
    SetEvent(ready);
    HANDLE never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    WaitForSingleObject(never, INFINITE);
    return 22;
}

// Dies, when killed, in the middle of a change to the object table.
int LockTableRole(const std::u16string& name) {
    HANDLE ready = OpenEventW(EVENT_ALL_ACCESS, FALSE, (name + u"READY").c_str());
    HANDLE never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    auto table = ce_kobj::Table::Open(ce_internal::StateDir(), false);
    if (ready == nullptr || !table) {
        return 30;
    }
    ce_kobj::Table::Lock lock(*table);
    SetEvent(ready);
    WaitForSingleObject(never, INFINITE);
    return 31;
}

} // namespace

// kobjects_child ROLE ROOT NAME
int main(int argc, char** argv) {
    if (argc != 4) {
        return 99;
    }
    ce_internal::SetDeviceRootForTesting(argv[2]);
    std::u16string name = Wide(argv[3]);
    std::string r = argv[1];
    return r == "share"        ? ShareRole(name)
           : r == "hold"       ? HoldRole(name)
           : r == "lock-table" ? LockTableRole(name)
           : r == "exit"       ? 42
                               : 99;
}
