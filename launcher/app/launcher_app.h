// The launcher's application object: everything the launcher does happens in InitInstance.
#pragma once

#include "ce/framework.h"

class LauncherApp : public CWinApp {
  public:
    LauncherApp();
    ~LauncherApp() override;
    // Always false, so that the framework ends the process afterwards.
    BOOL InitInstance() override;
};
