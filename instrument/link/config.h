// The instrument's configuration (ROOT/.instrument/instrument.toml): what the instrument is
// and how it behaves. Shared by the instrument program and the platform layer.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace instrument {

struct Volume {
    std::string path;           // CE path of the volume's root folder, e.g. "\\ROMDisk"
    std::uint64_t capacity = 0; // bytes
    std::uint64_t free = 0;     // bytes available
    bool readOnly = false;      // write-protected: every change fails with ERROR_WRITE_PROTECT
    bool failing = false;       // every query fails
    bool writeFails = false;    // answers queries, but creating or writing a file fails
    bool syncFails = false;     // writes succeed, but making them durable (a flush) fails
    bool flushIgnored = false;  // a disk that lies: every flush succeeds, but what it should
                                // have made durable stays in the write cache
};

// A file that stays locked for a number of attempts to delete, move or write it, counted over
// every process of the instrument; after that it is released.
struct LockedFile {
    std::string path; // CE path of the file
    std::uint32_t attempts = 1;
};

struct Store {
    std::string name;    // store name, e.g. "DSK1 Internal"
    std::string profile; // storage profile name
};

// A COM port of the instrument ([[serial]]).
struct SerialPort {
    std::uint32_t port = 0; // 1 to 254: "$device\\COM<port>" (CE 5 and later), "COM<port>:"
    std::string device;     // "pty": a pseudo-terminal pair the instrument makes; else the
                            // host path of a tty ("/dev/ttyUSB0")
};

// [power]: the write cache of the persistent volumes (instrument/link/write_cache.h). The model
// records what a power cut loses only when it is on (model, or a planned cut): it costs a copy
// of each file before its first unflushed change.
struct PowerModel {
    bool model = false;      // records what a cut (`instrument power-cut`) would lose
    std::uint64_t cutAt = 0; // cut_at: cuts at this durability event of the run (0: none)
    bool torn = false;       // the last unflushed write keeps a whole-sector prefix
    std::uint32_t seed = 1;  // chooses that prefix
    bool On() const { return model || cutAt != 0; }
};

struct Config {
    // [platform]
    std::string platformId = "HERON-SIM-0001";
    std::string presetId = "SIM-PRESET";
    std::uint32_t osPlatform = 3;
    std::uint32_t osMajor = 7;
    std::uint32_t osMinor = 0;
    std::uint32_t osBuild = 2864;
    std::uint32_t language = 0x0409;
    std::uint32_t ansiCodePage = 1252;
    // [screen]
    std::uint32_t screenWidth = 480;
    std::uint32_t screenHeight = 640;
    std::uint32_t dpi = 96;
    // [gio1]
    std::uint32_t gioStartupStatus = 0;
    std::uint32_t gioStatus = 0;
    // [trust] check_programs: where "\Windows\setupkeys" holds keys, a program that carries a
    // package starts only when signed (false: an instrument that leaves it to the launcher).
    bool checkPrograms = true;
    PowerModel power;
    // [operator]: message-box caption -> button word ("OK", "Yes", "No", "Cancel", ...)
    std::map<std::string, std::string> answers{{"Confirm", "Yes"}};
    // [operator] press_ok, press_delay_ms: headless, the operator presses a push button of a
    // dialog (the OK button) press_delay_ms after it appears
    bool pressOk = true;
    std::uint32_t pressDelayMs = 500;
    // [frontend] mode: "auto", "window", "terminal" or "headless"
    std::string frontEnd = "auto";
    // [frontend] pictures: headless, each top-level dialog is drawn offscreen as it stands when
    // it closes or its program waits for the restart, into STATEDIR/pictures (dialog_picture)
    bool dialogPictures = false;
    // [clock] mode: "real" (instrument time is wall-clock time) or "skip-idle" (time jumps to
    // the next deadline while every program waits)
    std::string clockMode = "real";
    // [[serial]]: missing, COM1 on a pseudo-terminal pair; "serial = []" for none
    std::vector<SerialPort> serialPorts{{1, "pty"}};
    // [[volume]], [[store]], [[locked_file]]
    std::vector<Volume> volumes;
    std::vector<Store> stores;
    std::vector<LockedFile> lockedFiles;
    // [driver."FILE"]: settings of a loadable driver, by its file name in lower case, as
    // "key=value" lines
    std::map<std::string, std::string> driverSettings;
};

// The text of a complete default configuration of a healthy instrument.
std::string DefaultConfigText();

// Reads a configuration file; on failure returns nothing and sets error to one clear line.
std::optional<Config> LoadConfig(const std::filesystem::path& file, std::string& error);

// Parses configuration text (for tests and defaults).
std::optional<Config> ParseConfig(const std::string& text, std::string& error);

} // namespace instrument
