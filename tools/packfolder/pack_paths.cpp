// The packed folder's path rules: which CE paths an archive may store, how names compare as
// the instrument's file system compares them, and whether a path leaves room for the
// unpacker's temporary file beside it.
#include "tools/packfolder/pack_format.h"

#include "instrument/link/cepath.h"
#include "instrument/link/utf.h"

#include <set>

namespace packfolder {

namespace {

// Names compare as the instrument's file system compares them: Unicode simple case folding of
// the Basic Multilingual Plane.
std::u16string FoldAll(std::u16string_view s) {
    std::u16string out(s);
    for (auto& c : out) {
        c = instrument::FoldCase(c);
    }
    return out;
}

constexpr std::u16string_view kStateFolder = u".instrument";

} // namespace

std::string Printable(std::string_view path) {
    constexpr std::size_t kLimit = 300;
    std::u16string ignored;
    const bool utf8 = instrument::Utf8ToUtf16(path, ignored);
    std::string out;
    for (char ch : path.substr(0, kLimit)) {
        auto b = static_cast<unsigned char>(ch);
        out.push_back(b < 0x20 || b == 0x7F || (!utf8 && b >= 0x80) ? '?' : ch);
    }
    if (path.size() > kLimit) {
        out += "...";
    }
    return out;
}

bool CheckCePath(std::string_view path, std::u16string* cePath, std::string* reason) {
    auto refuse = [&](const char* why) {
        if (reason != nullptr) {
            *reason = why;
        }
        return false;
    };
    std::u16string wide;
    if (!instrument::Utf8ToUtf16(path, wide)) {
        return refuse("is not valid UTF-8");
    }
    if (wide.empty()) {
        return refuse("is empty");
    }
    if (wide.size() > kMaxPathUnits) {
        return refuse("is longer than 259 characters");
    }
    if (wide[0] != u'\\') {
        return refuse("does not begin at the root");
    }
    std::size_t start = 1;
    bool first = true;
    for (;;) {
        std::size_t end = wide.find(u'\\', start);
        std::u16string_view name = std::u16string_view(wide).substr(
            start, end == std::u16string::npos ? std::u16string::npos : end - start);
        if (name.empty()) {
            return refuse("has an empty component");
        }
        if (name == u"..") {
            return refuse("leaves the root");
        }
        if (name == u".") {
            return refuse("has a \".\" component");
        }
        for (char16_t c : name) {
            if (c == u':') {
                return refuse("names a device");
            }
            if (c < 0x20 || c == u'*' || c == u'?' || c == u'"' || c == u'<' || c == u'>' ||
                c == u'|' || c == u'/') {
                return refuse("has a character that names cannot hold");
            }
        }
        if (first) {
            // Trailing dots and blanks are dropped from names by some file systems.
            std::u16string_view bare = name;
            while (!bare.empty() && (bare.back() == u'.' || bare.back() == u' ')) {
                bare.remove_suffix(1);
            }
            if (FoldAll(bare) == kStateFolder) {
                return refuse("lies in the instrument's own state");
            }
        }
        first = false;
        if (end == std::u16string::npos) {
            break;
        }
        start = end + 1;
    }
    if (cePath != nullptr) {
        *cePath = std::move(wide);
    }
    return true;
}

bool CheckCePaths(const std::vector<std::string>& paths, std::string* reason) {
    std::set<std::u16string> files;
    std::vector<std::u16string> folded;
    folded.reserve(paths.size());
    for (std::size_t i = 0; i < paths.size(); ++i) {
        std::u16string wide;
        std::string why;
        if (!CheckCePath(paths[i], &wide, &why)) {
            if (reason != nullptr) {
                *reason =
                    "entry " + std::to_string(i) + ": path \"" + Printable(paths[i]) + "\" " + why;
            }
            return false;
        }
        folded.push_back(FoldAll(wide));
        if (!files.insert(folded.back()).second) {
            if (reason != nullptr) {
                *reason = "entry " + std::to_string(i) + ": path \"" + Printable(paths[i]) +
                          "\" is stored twice";
            }
            return false;
        }
    }
    for (std::size_t i = 0; i < folded.size(); ++i) {
        // Every folder on the way to the file must not be a file of the list.
        for (std::size_t cut = folded[i].find(u'\\', 1); cut != std::u16string::npos;
             cut = folded[i].find(u'\\', cut + 1)) {
            if (files.count(folded[i].substr(0, cut)) != 0) {
                if (reason != nullptr) {
                    *reason = "entry " + std::to_string(i) + ": path \"" + Printable(paths[i]) +
                              "\" lies in a folder that is also stored as a file";
                }
                return false;
            }
        }
    }
    return true;
}

bool IsTemporaryName(std::u16string_view name) {
    return instrument::IsUnpackTemporaryName(name);
}

bool SameName(std::u16string_view a, std::u16string_view b) {
    return instrument::EqualNoCase(a, b);
}

std::u16string FoldedName(std::u16string_view name) {
    return FoldAll(name);
}

bool LeavesRoomToUnpack(std::u16string_view cePath) {
    const std::size_t cut = cePath.rfind(u'\\');
    const std::size_t folder = cut == std::u16string_view::npos ? 0 : cut;
    return folder + 1 + kTempNameUnits <= kMaxPathUnits;
}

bool CheckPackablePaths(const std::vector<std::string>& paths, std::string* reason) {
    if (!CheckCePaths(paths, reason)) {
        return false;
    }
    for (std::size_t i = 0; i < paths.size(); ++i) {
        std::u16string wide;
        if (CheckCePath(paths[i], &wide, nullptr) && !LeavesRoomToUnpack(wide)) {
            if (reason != nullptr) {
                *reason = "entry " + std::to_string(i) + ": path \"" + Printable(paths[i]) +
                          "\" is too long for unpacking: its folder leaves no room for the " +
                          "unpacker's temporary file (at most " +
                          std::to_string(kMaxPathUnits - 1 - kTempNameUnits) +
                          " characters before the file name)";
            }
            return false;
        }
    }
    return true;
}

} // namespace packfolder
