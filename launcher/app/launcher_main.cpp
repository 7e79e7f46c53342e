#include "app/launcher_app.h"

// The one application object of the launcher.
LauncherApp theApp;
