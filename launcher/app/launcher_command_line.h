// The launcher's command-line object: the options behind "/" or "-".
#pragma once

#include "app/launcher_options.h"
#include "ce/framework.h"
#include "ce/types.h"

class LauncherCommandLineInfo : public CCommandLineInfo {
  public:
    LauncherCommandLineInfo();
    ~LauncherCommandLineInfo() override;

    // Handles the launcher's own options (isFlag true) and always passes the parameter on to
    // the base class.
    void ParseParam(LPCWSTR param, BOOL isFlag, BOOL isLast) override;

    LauncherOptions options;
};
