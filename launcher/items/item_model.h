// What the item kinds share: the fixed folders and files of an update run, the one text of an
// internal failure, and posting an item's text. The base kinds are in their own headers:
// packed_item.h, cab_install_item.h, program_item.h, installed_check_item.h,
// child_setup_item.h and device_image_item.h.
#pragma once

#include "ce/types.h"
#include "items/run_and_wait.h"
#include "items/update_item.h"
#include "wire/names.h"

// Files and folders that several kinds use.
namespace item_paths {
using names::kPackedPayloadFile;
using names::kPlainPayloadFile;
using names::kPlainWorkFolder;
using names::kScratchFolder;
inline constexpr const WCHAR* kPackedWorkFolder = names::kInternalWorkFolder;
using names::kAppFolder;
using names::kAppSetupMainProgram;
using names::kAppSetupProgram;
using names::kConfigCheckProgram;
using names::kOsSetupProgram;
using names::kProductCheckProgram;
} // namespace item_paths

using names::kTextUnexpected;

// Posts a text to the item's status queue, when it has one.
void PostItemText(UpdateItem& item, LPCWSTR text);
