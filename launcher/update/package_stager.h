// Started from outside the internal disk, the launcher copies itself (package and all) to the
// internal disk and starts the copy, which then runs the package.
#pragma once

#include "update/setup_task.h"

class StatusQueue;

class PackageStager : public SetupTask {
  public:
    explicit PackageStager(StatusQueue* statusQueue);
    ~PackageStager() override;

    BOOL Run() override;

    // Result of CheckStagingSpace.
    enum Space : int { RoomToCopy = 0, NoRoom = 1, SpaceError = 2, RoomToRunOnly = 3 };

    BOOL StageAndHandOver();
    int CheckStagingSpace(LPCWSTR path);
    BOOL FindPackageFile();
    // The progress routine of the file copy; its context value is the stager.
    static DWORD CopyProgress(LARGE_INTEGER totalSize, LARGE_INTEGER transferred, LARGE_INTEGER,
                              LARGE_INTEGER, DWORD, DWORD, HANDLE, HANDLE, LPVOID context);

    // The staging was refused because the staged launcher of another update runs: the end of
    // that update is its own, this launcher must not restart the instrument under it.
    bool FoundUpdateRunning() const { return foundUpdateRunning; }

    const WCHAR* StagingArguments() const { return stagingArguments; }
    const WCHAR* StagedPackageSource() const { return stagedPackageSource; }
    const WCHAR* StagedPackageTarget() const { return stagedPackageTarget; }

  private:
    StatusQueue* statusQueue;
    WCHAR stagingArguments[128] = {};
    WCHAR stagedPackageSource[MAX_PATH] = {};
    WCHAR stagedPackageTarget[MAX_PATH] = {};
    bool foundUpdateRunning = false;
};
