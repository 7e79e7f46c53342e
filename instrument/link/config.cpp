#include "config.h"

#include <cctype>
#include <fstream>
#include <sstream>
#include <toml++/toml.h>

namespace instrument {

std::string DefaultConfigText() {
    return R"(# Simulated instrument. Every key has a default; remove a key to get it back.

[platform]
id = "HERON-SIM-0001"        # device platform identifier (IOCTL_HAL_GET_DEVICEID)
preset_id = "SIM-PRESET"
os_platform = 3              # 3 = Windows CE
os_major = 7
os_minor = 0
os_build = 2864
language = 0x0409
ansi_code_page = 1252

[screen]
width = 480
height = 640
dpi = 96

[gio1]
startup_status = 0           # bit 0x80 skips the operator's confirmation
status = 0

[trust]
# with key files in \Windows\setupkeys, a program that carries a package starts only when
# signed by one of them (false: the launcher inside is the only check)
check_programs = true

[operator]
# message-box caption -> button pressed; a box with no entry gets its default button
answers = { "Confirm" = "Yes" }
press_ok = true              # headless: press a dialog's OK button when it appears
press_delay_ms = 500         # ... this long after it appeared

[frontend]
mode = "auto"                # auto, window, terminal or headless
pictures = false             # headless: each dialog drawn offscreen as it closes, a PNG

[clock]
# real, or skip-idle: while every program waits and nothing outside the instrument (a PC on a
# serial port, a person at the terminal or window) can act, time jumps to the next deadline
mode = "real"

# Volumes may also be read_only, failing (no query answers), write_fails (files cannot be
# created or written), sync_fails (written data cannot be made durable: flushes fail) or
# flush_ignored (a disk that lies: flushes succeed, but a power cut loses what they should have
# made durable);
# [[locked_file]] entries (path, attempts) keep a file locked for that many attempts to delete,
# move or write it.

[[volume]]
path = "\\ROMDisk"
capacity = 536870912
free = 268435456

[[volume]]
path = "\\ROMDisk2"
capacity = 268435456
free = 134217728

[[volume]]
path = "\\Storage Card"
capacity = 2147483648
free = 1073741824

[[volume]]
path = "\\Temp"
capacity = 134217728
free = 100663296

# COM ports: device "pty" makes a pseudo-terminal pair at boot whose PC end is the link
# .instrument/COM<port>; a host tty path ("/dev/ttyUSB0") uses that port instead.
[[serial]]
port = 1
device = "pty"

[[store]]
name = "DSK1 Internal"
profile = "FlashDisk"

[[store]]
name = "SD Memory Card"
profile = "SDMemory"
)";
}

namespace {

template <class T>
bool ReadUnsigned(const toml::table& table, const char* key, T& out, std::string& error,
                  const char* section) {
    const toml::node* node = table.get(key);
    if (node == nullptr) {
        return true;
    }
    auto value = node->value<std::int64_t>();
    if (!value || *value < 0) {
        error = std::string("[") + section + "] " + key + " must be a non-negative integer";
        return false;
    }
    out = static_cast<T>(*value);
    return true;
}

bool ReadString(const toml::table& table, const char* key, std::string& out, std::string& error,
                const char* section) {
    const toml::node* node = table.get(key);
    if (node == nullptr) {
        return true;
    }
    auto value = node->value<std::string>();
    if (!value) {
        error = std::string("[") + section + "] " + key + " must be a string";
        return false;
    }
    out = *value;
    return true;
}

bool ReadBool(const toml::table& table, const char* key, bool& out, std::string& error,
              const char* section) {
    const toml::node* node = table.get(key);
    if (node == nullptr) {
        return true;
    }
    auto value = node->value<bool>();
    if (!value) {
        error = std::string("[") + section + "] " + key + " must be true or false";
        return false;
    }
    out = *value;
    return true;
}

} // namespace

std::optional<Config> ParseConfig(const std::string& text, std::string& error) {
    toml::table root;
    try {
        root = toml::parse(text);
    } catch (const toml::parse_error& e) {
        std::ostringstream line;
        line << "instrument.toml:" << e.source().begin.line << ": " << e.description();
        error = line.str();
        return std::nullopt;
    }
    Config c;
    bool volumesGiven = false;
    bool storesGiven = false;
    if (auto* t = root["platform"].as_table()) {
        if (!ReadString(*t, "id", c.platformId, error, "platform") ||
            !ReadString(*t, "preset_id", c.presetId, error, "platform") ||
            !ReadUnsigned(*t, "os_platform", c.osPlatform, error, "platform") ||
            !ReadUnsigned(*t, "os_major", c.osMajor, error, "platform") ||
            !ReadUnsigned(*t, "os_minor", c.osMinor, error, "platform") ||
            !ReadUnsigned(*t, "os_build", c.osBuild, error, "platform") ||
            !ReadUnsigned(*t, "language", c.language, error, "platform") ||
            !ReadUnsigned(*t, "ansi_code_page", c.ansiCodePage, error, "platform")) {
            return std::nullopt;
        }
    }
    if (auto* t = root["screen"].as_table()) {
        if (!ReadUnsigned(*t, "width", c.screenWidth, error, "screen") ||
            !ReadUnsigned(*t, "height", c.screenHeight, error, "screen") ||
            !ReadUnsigned(*t, "dpi", c.dpi, error, "screen")) {
            return std::nullopt;
        }
    }
    if (auto* t = root["gio1"].as_table()) {
        if (!ReadUnsigned(*t, "startup_status", c.gioStartupStatus, error, "gio1") ||
            !ReadUnsigned(*t, "status", c.gioStatus, error, "gio1")) {
            return std::nullopt;
        }
    }
    if (auto* t = root["trust"].as_table()) {
        if (!ReadBool(*t, "check_programs", c.checkPrograms, error, "trust")) {
            return std::nullopt;
        }
    }
    if (auto* t = root["power"].as_table()) {
        if (!ReadBool(*t, "model", c.power.model, error, "power") ||
            !ReadUnsigned(*t, "cut_at", c.power.cutAt, error, "power") ||
            !ReadBool(*t, "torn", c.power.torn, error, "power") ||
            !ReadUnsigned(*t, "seed", c.power.seed, error, "power")) {
            return std::nullopt;
        }
    }
    if (auto* t = root["operator"].as_table()) {
        if (!ReadBool(*t, "press_ok", c.pressOk, error, "operator") ||
            !ReadUnsigned(*t, "press_delay_ms", c.pressDelayMs, error, "operator")) {
            return std::nullopt;
        }
        if (const toml::node* answers = t->get("answers")) {
            const toml::table* map = answers->as_table();
            if (map == nullptr) {
                error = "[operator] answers must be a table of caption = button";
                return std::nullopt;
            }
            c.answers.clear();
            for (auto&& [caption, button] : *map) {
                auto word = button.value<std::string>();
                if (!word) {
                    error = "[operator] answers: the button for \"" + std::string(caption.str()) +
                            "\" must be a string";
                    return std::nullopt;
                }
                c.answers[std::string(caption.str())] = *word;
            }
        }
    }
    if (auto* t = root["frontend"].as_table()) {
        if (!ReadString(*t, "mode", c.frontEnd, error, "frontend") ||
            !ReadBool(*t, "pictures", c.dialogPictures, error, "frontend")) {
            return std::nullopt;
        }
        if (c.frontEnd != "auto" && c.frontEnd != "window" && c.frontEnd != "terminal" &&
            c.frontEnd != "headless") {
            error = "[frontend] mode must be auto, window, terminal or headless";
            return std::nullopt;
        }
    }
    if (auto* t = root["clock"].as_table()) {
        if (!ReadString(*t, "mode", c.clockMode, error, "clock")) {
            return std::nullopt;
        }
        if (c.clockMode != "real" && c.clockMode != "skip-idle") {
            error = "[clock] mode must be real or skip-idle";
            return std::nullopt;
        }
    }
    if (auto* list = root["volume"].as_array()) {
        volumesGiven = true;
        for (auto& item : *list) {
            auto* t = item.as_table();
            if (t == nullptr) {
                error = "[[volume]] entries must be tables";
                return std::nullopt;
            }
            Volume v;
            if (!ReadString(*t, "path", v.path, error, "volume") ||
                !ReadUnsigned(*t, "capacity", v.capacity, error, "volume") ||
                !ReadUnsigned(*t, "free", v.free, error, "volume") ||
                !ReadBool(*t, "read_only", v.readOnly, error, "volume") ||
                !ReadBool(*t, "failing", v.failing, error, "volume") ||
                !ReadBool(*t, "write_fails", v.writeFails, error, "volume") ||
                !ReadBool(*t, "sync_fails", v.syncFails, error, "volume") ||
                !ReadBool(*t, "flush_ignored", v.flushIgnored, error, "volume")) {
                return std::nullopt;
            }
            if (v.path.empty() || v.path[0] != '\\') {
                error = "[[volume]] path must be a CE path beginning with a backslash";
                return std::nullopt;
            }
            c.volumes.push_back(v);
        }
    }
    if (auto* list = root["store"].as_array()) {
        storesGiven = true;
        for (auto& item : *list) {
            auto* t = item.as_table();
            if (t == nullptr) {
                error = "[[store]] entries must be tables";
                return std::nullopt;
            }
            Store s;
            if (!ReadString(*t, "name", s.name, error, "store") ||
                !ReadString(*t, "profile", s.profile, error, "store")) {
                return std::nullopt;
            }
            c.stores.push_back(s);
        }
    }
    if (auto* list = root["locked_file"].as_array()) {
        for (auto& item : *list) {
            auto* t = item.as_table();
            if (t == nullptr) {
                error = "[[locked_file]] entries must be tables";
                return std::nullopt;
            }
            LockedFile f;
            if (!ReadString(*t, "path", f.path, error, "locked_file") ||
                !ReadUnsigned(*t, "attempts", f.attempts, error, "locked_file")) {
                return std::nullopt;
            }
            if (f.path.empty() || f.path[0] != '\\') {
                error = "[[locked_file]] path must be a CE path beginning with a backslash";
                return std::nullopt;
            }
            c.lockedFiles.push_back(f);
        }
    }
    if (const toml::node* serial = root.get("serial")) {
        const toml::array* list = serial->as_array();
        if (list == nullptr) {
            error = "[[serial]] entries must be tables";
            return std::nullopt;
        }
        c.serialPorts.clear();
        for (auto& item : *list) {
            auto* t = item.as_table();
            if (t == nullptr) {
                error = "[[serial]] entries must be tables";
                return std::nullopt;
            }
            SerialPort p;
            auto number = (*t)["port"].value_exact<std::int64_t>();
            if (!number || *number < 1 || *number > 254) {
                error = "[[serial]] port must be a number from 1 to 254";
                return std::nullopt;
            }
            p.port = static_cast<std::uint32_t>(*number);
            if (!ReadString(*t, "device", p.device, error, "serial")) {
                return std::nullopt;
            }
            const std::string com = "COM" + std::to_string(p.port);
            if (p.device.empty()) {
                error = "[[serial]] " + com + ": device must be \"pty\" or the path of a host tty";
                return std::nullopt;
            }
            if (p.device != "pty" && p.device[0] != '/') {
                error = "[[serial]] " + com + ": device \"" + p.device +
                        "\" is neither \"pty\" nor an absolute host path";
                return std::nullopt;
            }
            for (const SerialPort& other : c.serialPorts) {
                if (other.port == p.port) {
                    error = "[[serial]] " + com + " is given twice";
                    return std::nullopt;
                }
            }
            c.serialPorts.push_back(p);
        }
    }
    if (auto* drivers = root["driver"].as_table()) {
        for (auto&& [file, value] : *drivers) {
            const toml::table* t = value.as_table();
            if (t == nullptr) {
                error = "[driver.\"" + std::string(file.str()) + "\"] must be a table";
                return std::nullopt;
            }
            std::string lines;
            for (auto&& [key, setting] : *t) {
                std::string setText;
                if (auto str = setting.value_exact<std::string>()) {
                    setText = *str;
                } else if (auto number = setting.value_exact<std::int64_t>()) {
                    setText = std::to_string(*number);
                } else if (auto flag = setting.value_exact<bool>()) {
                    setText = *flag ? "true" : "false";
                } else {
                    error = "[driver.\"" + std::string(file.str()) + "\"] " +
                            std::string(key.str()) + " must be a text, a number or true/false";
                    return std::nullopt;
                }
                if (setText.find('\n') != std::string::npos) {
                    error = "[driver.\"" + std::string(file.str()) + "\"] " +
                            std::string(key.str()) + " must be one line";
                    return std::nullopt;
                }
                lines += std::string(key.str()) + "=" + setText + "\n";
            }
            std::string name(file.str());
            for (char& ch : name) {
                ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            }
            c.driverSettings[name] = lines;
        }
    }
    if (!volumesGiven || !storesGiven) {
        // Missing lists take the defaults of a healthy instrument.
        static const std::optional<Config> defaults = [] {
            std::string ignored;
            Config d;
            toml::table t = toml::parse(DefaultConfigText());
            (void)ignored;
            for (auto& item : *t["volume"].as_array()) {
                auto& vt = *item.as_table();
                Volume v;
                v.path = vt["path"].value_or(std::string());
                v.capacity = static_cast<std::uint64_t>(vt["capacity"].value_or(std::int64_t{0}));
                v.free = static_cast<std::uint64_t>(vt["free"].value_or(std::int64_t{0}));
                d.volumes.push_back(v);
            }
            for (auto& item : *t["store"].as_array()) {
                auto& st = *item.as_table();
                d.stores.push_back(
                    {st["name"].value_or(std::string()), st["profile"].value_or(std::string())});
            }
            return std::optional<Config>(d);
        }();
        if (!volumesGiven) {
            c.volumes = defaults->volumes;
        }
        if (!storesGiven) {
            c.stores = defaults->stores;
        }
    }
    return c;
}

std::optional<Config> LoadConfig(const std::filesystem::path& file, std::string& error) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        error = "cannot read " + file.string();
        return std::nullopt;
    }
    std::ostringstream text;
    text << in.rdbuf();
    return ParseConfig(text.str(), error);
}

} // namespace instrument
