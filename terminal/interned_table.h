#pragma once

#include <cstdint>
#include <functional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zib::terminal {

// Values that many cells share, each kept once under a small id with a count
// of its holders, and dropped when the last holder lets go. It keeps at most
// `limit` values at a time: program output decides what goes in, so it may not
// grow without end. Ids start at 1; 0 stands for none. Used by the terminal
// screens for combining-character clusters and hyperlinks.
template <typename Value, typename Hash = std::hash<Value>>
class InternedTable {
public:
    explicit InternedTable(std::size_t limit)
        : _limit(limit) {}
    InternedTable(const InternedTable&) = delete;
    InternedTable& operator=(const InternedTable&) = delete;

    // The id of value, held once more; 0 when it is new and the table is full.
    std::uint32_t acquire(const Value& value) {
        if (const auto it = _byValue.find(value); it != _byValue.end()) {
            ++it->second.holders;
            return it->second.id;
        }
        if (_byValue.size() >= _limit) {
            return 0;
        }
        std::uint32_t id;
        if (_freeIds.empty()) {
            _byId.push_back(nullptr);
            id = static_cast<std::uint32_t>(_byId.size());
        } else {
            id = _freeIds.back();
            _freeIds.pop_back();
        }
        // Elements of an unordered map keep their address until erased.
        _byId[id - 1] = &*_byValue.emplace(value, Entry{id, 1}).first;
        return id;
    }
    void retain(std::uint32_t id) { ++_byId[id - 1]->second.holders; }
    void release(std::uint32_t id) {
        auto* element = _byId[id - 1];
        if (--element->second.holders == 0) {
            _byValue.erase(_byValue.find(element->first));
            _byId[id - 1] = nullptr;
            _freeIds.push_back(id);
        }
    }

    const Value& value(std::uint32_t id) const { return _byId[id - 1]->first; }

private:
    struct Entry {
        std::uint32_t id;
        std::uint32_t holders;
    };
    using Map = std::unordered_map<Value, Entry, Hash>;

    std::size_t _limit;
    Map _byValue;
    std::vector<typename Map::value_type*> _byId;
    std::vector<std::uint32_t> _freeIds;
};

} // namespace zib::terminal
