#include "tools/rehearse/toml_merge.h"

#include <map>
#include <string>

namespace rehearse {

namespace {

// The key that identifies an entry of each array of tables that is matched, not added to.
const std::map<std::string, std::string> kMatchedBy = {
    {"volume", "path"}, {"serial", "port"}, {"store", "name"}};

bool IsTableArray(const toml::node& node) {
    const toml::array* array = node.as_array();
    return array != nullptr && !array->empty() && array->is_array_of_tables();
}

bool SameKey(const toml::node& a, const toml::node& b) {
    if (a.is_string() && b.is_string()) {
        return *a.value<std::string>() == *b.value<std::string>();
    }
    if (a.is_integer() && b.is_integer()) {
        return *a.value<std::int64_t>() == *b.value<std::int64_t>();
    }
    return false;
}

} // namespace

void MergeToml(toml::table& into, const toml::table& changes) {
    for (auto&& [key, value] : changes) {
        toml::node* old = into.get(key);
        if (old != nullptr && old->is_table() && value.is_table()) {
            MergeToml(*old->as_table(), *value.as_table());
        } else if (old != nullptr && old->is_array() && IsTableArray(value)) {
            toml::array& entries = *old->as_array();
            auto by = kMatchedBy.find(std::string(key.str()));
            for (const toml::node& change : *value.as_array()) {
                const toml::table& entry = *change.as_table();
                toml::table* same = nullptr;
                const toml::node* wanted = by != kMatchedBy.end() ? entry.get(by->second) : nullptr;
                for (toml::node& e : entries) {
                    const toml::node* has =
                        e.is_table() && wanted != nullptr ? e.as_table()->get(by->second) : nullptr;
                    if (has != nullptr && SameKey(*has, *wanted)) {
                        same = e.as_table();
                        break;
                    }
                }
                if (same != nullptr) {
                    MergeToml(*same, entry);
                } else {
                    entries.push_back(entry);
                }
            }
        } else {
            into.insert_or_assign(key, value);
        }
    }
}

} // namespace rehearse
