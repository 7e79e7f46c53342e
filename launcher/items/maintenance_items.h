// Maintenance steps that carry no software of their own: preparing the system area, checking
// an external medium, registering the relaunch after the reset between stages 1 and 2,
// pausing for the operator, cleaning up, and the package's version text.
#pragma once

#include "items/item_model.h"
#include "wire/gio.h"

// Type 16: checks that the medium the launcher runs from can take a staged package.
class ExternalStoreCheckItem : public UpdateItem {
  public:
    explicit ExternalStoreCheckItem(const PayloadRecord& record);
    BOOL Run() override;
};

// First in every list: clears what earlier setups left and checks the system area's space.
class InstallerPrepareItem : public UpdateItem {
  public:
    InstallerPrepareItem();
    BOOL Run() override;
};

// Last in stage 1: asks "GIO1:" to start the launcher again at stage 2 after the reset.
class RelaunchItem : public UpdateItem {
  public:
    RelaunchItem();
    BOOL Run() override;
};

// Type 39, or added before the RelaunchItem: waits for the operator's OK.
class PauseItem : public UpdateItem {
  public:
    PauseItem();
    explicit PauseItem(const PayloadRecord& record);
    BOOL Run() override;
};

// Type 37: removes "\\ROMDisk2\\Temp\\SetupKVR".
class CleaningItem : public UpdateItem {
  public:
    explicit CleaningItem(const PayloadRecord& record);
    BOOL Run() override;
};

// Type 10: the package's version text, verified with the package and otherwise left alone.
class VersionInfoItem : public UpdateItem {
  public:
    explicit VersionInfoItem(const PayloadRecord& record);
    BOOL Run() override;
};

// The relaunch request for the launcher at modulePath: its command line with " /noconfirm"
// (unless it holds that option in any case) and " /l2" behind it. False when the texts do
// not fit the request's text area.
bool ComposeRelaunchRequest(LPCWSTR modulePath, LPCWSTR commandLine, RelaunchRequest& out);
