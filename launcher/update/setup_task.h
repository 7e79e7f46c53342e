// What the worker thread runs: one task, created with its inputs, run once, then destroyed.
#pragma once

#include "ce/types.h"

class SetupTask {
  public:
    SetupTask() = default;
    virtual ~SetupTask() = default;
    SetupTask(const SetupTask&) = delete;
    SetupTask& operator=(const SetupTask&) = delete;

    // Nonzero on success.
    virtual BOOL Run() = 0;
};
