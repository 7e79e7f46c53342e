#include "tools/mkpackage/manifest.h"

#include "tools/mkpackage/file_io.h"

#include <cerrno>
#include <fstream>
#include <string>
#include <toml++/toml.h>

namespace fs = std::filesystem;

namespace mkpackage {

namespace {

std::uint32_t UnsignedField(const toml::table& t, const char* key, const std::string& where) {
    const toml::node* n = t.get(key);
    if (n == nullptr) {
        Throw(where + ": missing \"" + key + "\"");
    }
    std::optional<std::int64_t> v = n->value<std::int64_t>();
    // value() also converts, turning 1.0 or true into 1, so is_integer() is needed to turn those
    // away. The range is that of a 32-bit field: 4294967295 passes and 4294967296 does not.
    if (!n->is_integer() || !v || *v < 0 || *v > 0xFFFFFFFFll) {
        Throw(where + ": \"" + key + "\" must be an integer from 0 to 4294967295");
    }
    return static_cast<std::uint32_t>(*v);
}

// A leading '@' is cut off and the rest taken from bin: "@a.exe" with --bin out gives out/a.exe.
// Other values are joined to base, where an absolute path replaces base, as operator/ does.
fs::path ResolvePath(const std::string& value, const fs::path& base,
                     const std::optional<fs::path>& bin, const std::string& where) {
    if (!value.empty() && value[0] == '@') {
        if (!bin) {
            Throw(where + ": \"" + value + "\" names a built program: give --bin DIR");
        }
        return *bin / value.substr(1);
    }
    return base / value;
}

// Where a message places node: "FILE:LINE" and what it belongs to (": entry I").
std::string AtLine(const fs::path& file, const toml::node& node, const std::string& what = {}) {
    return file.string() + ":" + std::to_string(node.source().begin.line) +
           (what.empty() ? "" : ": " + what);
}

} // namespace

Manifest ParseManifest(const fs::path& file, const std::optional<fs::path>& bin) {
    // A manifest that cannot be opened has no line to name.
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        Throw(file.string() + ": " + ReasonOf(errno));
    }
    std::error_code ec;
    if (fs::is_directory(file, ec)) {
        Throw(file.string() + ": a folder, not a manifest");
    }
    toml::table root;
    try {
        root = toml::parse(in, file.string());
    } catch (const toml::parse_error& e) {
        Throw(file.string() + ":" + std::to_string(e.source().begin.line) + ": " +
              std::string(e.description()));
    }
    const fs::path base = file.parent_path();
    Manifest m;
    for (auto&& [key, value] : root) {
        if (key == "terminator") {
            if (!value.is_boolean()) {
                Throw(file.string() + ": \"terminator\" must be true or false");
            }
            m.terminator = *value.value<bool>();
        } else if (key != "entry" && key != "os_image") {
            Throw(AtLine(file, value) + ": unknown key \"" + std::string(key.str()) + "\"");
        }
    }
    const toml::array* entries = root["entry"].as_array();
    const toml::array* osImages = root["os_image"].as_array();
    if (root.contains("entry") && entries == nullptr) {
        Throw(file.string() + ": \"entry\" must be [[entry]] tables");
    }
    if (root.contains("os_image") && osImages == nullptr) {
        Throw(file.string() + ": \"os_image\" must be [[os_image]] tables");
    }
    if ((entries == nullptr || entries->empty()) && (osImages == nullptr || osImages->empty())) {
        Throw(file.string() + ": no [[entry]] tables");
    }
    for (std::size_t i = 0; osImages != nullptr && i < osImages->size(); ++i) {
        OsImageSpec o;
        o.where = file.string() + ": os_image " + std::to_string(i);
        const toml::table* t = osImages->get(i)->as_table();
        if (t == nullptr) {
            Throw(o.where + ": not a table");
        }
        o.type = UnsignedField(*t, "type", o.where);
        if (o.type != 5 && o.type != 25) {
            Throw(o.where + ": \"type\" must be 5 (the OS image, NK.BIN) or 25 (the backup OS "
                            "image, RESOS.BIN)");
        }
        o.stage = UnsignedField(*t, "stage", o.where);
        o.order = UnsignedField(*t, "order", o.where);
        std::string driver = "@vfdisk.dll";
        bool haveImage = false;
        for (auto&& [key, value] : *t) {
            const std::string k(key.str());
            if (k == "type" || k == "stage" || k == "order") {
                continue;
            }
            if (k != "image" && k != "driver") {
                Throw(AtLine(file, value, "os_image " + std::to_string(i)) + ": unknown key \"" +
                      k + "\"");
            }
            if (!value.is_string() || value.value<std::string>()->empty()) {
                Throw(o.where + ": \"" + k + "\" must be a path");
            }
            if (k == "image") {
                o.image = ResolvePath(*value.value<std::string>(), base, bin, o.where);
                haveImage = true;
            } else {
                driver = *value.value<std::string>();
            }
        }
        if (!haveImage) {
            Throw(o.where + ": missing \"image\"");
        }
        o.driver = ResolvePath(driver, base, bin, o.where);
        for (const OsImageSpec& other : m.osImages) {
            if (other.type == o.type) {
                Throw(o.where + ": a second image of type " + std::to_string(o.type) +
                      ": the launcher keeps one part list for each type");
            }
        }
        m.osImages.push_back(std::move(o));
    }
    for (std::size_t i = 0; entries != nullptr && i < entries->size(); ++i) {
        const std::string where = file.string() + ": entry " + std::to_string(i);
        const toml::table* t = entries->get(i)->as_table();
        if (t == nullptr) {
            Throw(where + ": not a table");
        }
        EntrySpec e;
        e.type = UnsignedField(*t, "type", where);
        e.stage = UnsignedField(*t, "stage", where);
        e.order = UnsignedField(*t, "order", where);
        e.line = static_cast<std::size_t>(t->source().begin.line);
        e.where = file.string() + ":" + std::to_string(e.line) + ": entry " + std::to_string(i) +
                  " (type " + std::to_string(e.type) + ", stage " + std::to_string(e.stage) +
                  ", order " + std::to_string(e.order) + ")";
        int payloads = 0;
        bool packed = false;
        for (auto&& [key, value] : *t) {
            const std::string k(key.str());
            if (k == "type" || k == "stage" || k == "order") {
                continue;
            }
            if (k == "file" || k == "folder") {
                if (!value.is_string()) {
                    Throw(where + ": \"" + k + "\" must be a path");
                }
                fs::path path = ResolvePath(*value.value<std::string>(), base, bin, where);
                e.payloadText = *value.value<std::string>();
                if (k == "file") {
                    e.kind = PayloadKind::File;
                    e.file = path;
                    ++payloads;
                } else {
                    e.folder = path;
                    packed = true;
                }
            } else if (k == "files") {
                const toml::table* files = value.as_table();
                if (files == nullptr) {
                    Throw(where + ": \"files\" must be a table of CE path = host path");
                }
                for (auto&& [cePath, hostPath] : *files) {
                    if (!hostPath.is_string()) {
                        Throw(where + ": files: \"" + std::string(cePath.str()) +
                              "\" must name a host file");
                    }
                    e.files.push_back(
                        {std::string(cePath.str()),
                         ResolvePath(*hostPath.value<std::string>(), base, bin, where)});
                }
                packed = true;
            } else if (k == "size") {
                std::optional<std::int64_t> v = value.value<std::int64_t>();
                if (!value.is_integer() || !v || *v < 0) {
                    Throw(where + ": \"size\" must be a byte count");
                }
                e.kind = PayloadKind::Filler;
                e.size = static_cast<std::uint64_t>(*v);
                ++payloads;
            } else {
                Throw(AtLine(file, value, "entry " + std::to_string(i)) + ": unknown key \"" + k +
                      "\"");
            }
        }
        if (packed) {
            e.kind = PayloadKind::Folder;
            ++payloads;
        }
        if (payloads != 1) {
            Throw(where + ": needs exactly one payload: file, folder (and/or files), or size");
        }
        for (const OsImageSpec& o : m.osImages) {
            if (e.type == o.type || e.type == o.type + 1) {
                Throw(where + ": type " + std::to_string(e.type) +
                      " comes from the [[os_image]] of type " + std::to_string(o.type) + " (" +
                      o.where + ")");
            }
        }
        m.entries.push_back(std::move(e));
    }
    return m;
}

} // namespace mkpackage
