// Names that several programs of the system must spell alike: the named kernel objects
// through which the launcher, its child launchers, the setup programs and the virtual disk
// driver meet, the fixed folders and files of an update run, and the launcher's one text for
// an internal failure.
#pragma once

#include <cstddef>

namespace names {

// ---- Named kernel objects ----
// The status queue of the dialog (its mutexes and event add their suffixes), and the one of a
// staging launcher.
inline constexpr char16_t kStatusQueue[] = u"SETUPMRLTALL_CMNMEM";
inline constexpr char16_t kStagingStatusQueue[] = u"SETUPMRLTALL_CMNMEM_LAUNCHER";
// The event that tells the dialog a record waits in its queue.
inline constexpr char16_t kStatusQueueEvent[] = u"SETUPMRLTALL_CMNMEM_EVENT";
inline constexpr char16_t kStagingStatusQueueEvent[] = u"SETUPMRLTALL_CMNMEM_LAUNCHER_EVENT";
// Set by a child program that takes the final restart over.
inline constexpr char16_t kUseChildResetEvent[] = u"SETUPMRLTALL_USECHILDRESET_EVENT";
// The PC's remote control (its event data carries the PC's wish).
inline constexpr char16_t kUseRemoteEvent[] = u"SETUPMRLTALL_USEREMOTE_EVENT";
// Set by a child setup program that needs a reset before the next stage.
inline constexpr char16_t kResetBeforeNextEvent[] = u"SETUPMRLTALL_RESETBEFORENEXTEXE_EVENT";
// Set by the CPU setup program when it succeeded.
inline constexpr char16_t kChildSuccessEvent[] = u"SETUPMRLTALL_CHILDSUCCESS_EVENT";
// The virtual file disk driver's request and response blocks.
inline constexpr char16_t kDiskRequestBlock[] = u"VFDISK_SEND_CMNMEM";
inline constexpr char16_t kDiskResponseBlock[] = u"VFDISK_RECV_CMNMEM";

// ---- Folders and files of an update run ----
// The scratch folder in RAM, where packed payloads are unpacked.
inline constexpr char16_t kScratchFolder[] = u"\\Temp\\SetupKVR";
// Every packed payload is extracted here before the folder unpacker runs on it.
inline constexpr char16_t kPackedPayloadFile[] = u"\\Temp\\SetupKVR\\Temp.pdz";
// Plain payloads go to the system area, and are moved from there to their place.
inline constexpr char16_t kPlainWorkFolder[] = u"\\ROMDisk2\\Temp\\SetupKVR";
inline constexpr char16_t kPlainPayloadFile[] = u"\\ROMDisk2\\Temp\\SetupKVR\\Temp.bin";
// The internal disk's work folder (packed payloads, the staged launcher) and the staged copy
// of the launcher.
inline constexpr char16_t kInternalWorkFolder[] = u"\\ROMDisk\\Temp\\SetupKVR";
inline constexpr char16_t kStagedLauncher[] = u"\\ROMDisk\\Temp\\SetupKVR\\SetupMain.exe";
// The folder unpacker that the package installs.
inline constexpr char16_t kUnpackerProgram[] = u"\\Windows\\packfolder.exe";
// The programs and the folder that packed payloads bring: the product and configuration
// checks, the OS setup program, and the application folder with its setup programs.
inline constexpr char16_t kProductCheckProgram[] = u"\\ROMDisk2\\Temp\\SetupKVR\\ChkKvrProd.exe";
inline constexpr char16_t kConfigCheckProgram[] = u"\\ROMDisk2\\Temp\\SetupKVR\\ChkKvrConfig.exe";
inline constexpr char16_t kOsSetupProgram[] = u"\\Temp\\SetupKVR\\SetupMrlt.exe";
inline constexpr char16_t kAppFolder[] = u"\\ROMDisk2\\Temp\\SetupKVR\\App";
inline constexpr char16_t kAppSetupProgram[] = u"\\ROMDisk2\\Temp\\SetupKVR\\App\\Setup.exe";
inline constexpr char16_t kAppSetupMainProgram[] =
    u"\\ROMDisk2\\Temp\\SetupKVR\\App\\SetupMain.exe";

// ---- Temporary files ----
// The platform's file copy writes its target under a hidden host name beside it, this prefix and
// six random characters, and renames it into place; the folder unpacker writes each file as
// "~pf...tmp" beside its target. Neither ever holds the only copy of anything, so a cold boot
// removes them wherever a cut power left them.
inline constexpr char kCopyTemporaryPrefix[] = ".~copy.";
inline constexpr std::size_t kCopyTemporaryRandomChars = 6;
inline constexpr char16_t kUnpackTemporaryPrefix[] = u"~pf";
inline constexpr char16_t kUnpackTemporarySuffix[] = u".tmp";

// ---- Texts ----
inline constexpr char16_t kTextUnexpected[] = u"ERROR: Unexpected\r\n";

} // namespace names
