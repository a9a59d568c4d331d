#pragma once

#include "support/ModuleSystem.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace mirevan::support::test {

// A system side for the loader that maps images into heap memory at made-up 32-bit addresses,
// supplies procedures from a table, and records the entry calls instead of running 32-bit code.
class RecordingModuleSystem final : public ModuleSystem
{
public:
    // Addresses taken by something else; a reservation there fails.
    std::vector<ModuleAddress> takenAddresses;
    // Where a block goes that may go anywhere.
    ModuleAddress anywhere = 0x50000000;
    std::size_t sizeLimit = 256 << 20;
    // Procedures by library and name (an ordinal by its decimal text).
    std::map<std::pair<std::string, std::string>, ModuleAddress> procedures;
    // What the entry function returns when called to attach.
    bool attachResult = true;

    // Every call in order: "reserve 10000000", "reserve anywhere", "release 10000000",
    // "library host.dll", "attach 10001020", "detach 10001020".
    std::vector<std::string> log;

    std::optional<ModuleBlock> reserve(std::size_t size, std::optional<ModuleAddress> at) override
    {
        log.push_back("reserve " + (at ? hex(*at) : "anywhere"));
        const ModuleAddress address = at.value_or(anywhere);
        if (size > sizeLimit || std::uint64_t {address} + size > std::uint64_t {1} << 32
            || std::ranges::find(takenAddresses, address) != takenAddresses.end() || blocks_.contains(address))
            return std::nullopt;
        auto& memory = blocks_[address] = std::make_unique<std::byte[]>(size); // zeroed
        return ModuleBlock {memory.get(), address, size};
    }

    bool release(const ModuleBlock& block) override
    {
        log.push_back("release " + hex(block.address));
        return blocks_.erase(block.address) == 1;
    }

    Library loadLibrary(const std::string& name) override
    {
        log.push_back("library " + name);
        const auto known = [&](const auto& procedure) { return procedure.first.first == name; };
        if (std::ranges::none_of(procedures, known))
            return nullptr;
        return &libraries_.emplace_back(name);
    }

    ModuleAddress findProcedure(Library library, const ImportedProcedure& procedure) override
    {
        const auto found = procedures.find({*static_cast<std::string*>(library), procedure.name});
        return found == procedures.end() ? 0 : found->second;
    }

    bool callEntry(ModuleAddress entry, DllReason reason) override
    {
        const bool attach = reason == DllReason::processAttach;
        log.push_back((attach ? "attach " : "detach ") + hex(entry));
        return attach ? attachResult : true;
    }

    std::size_t blocksHeld() const { return blocks_.size(); }
    // The bytes of the block at `address`, as the loader left them.
    std::byte* memoryAt(ModuleAddress address) const { return blocks_.at(address).get(); }

    static std::string hex(ModuleAddress address)
    {
        char text[9];
        std::snprintf(text, sizeof text, "%08x", address);
        return text;
    }

private:
    std::map<ModuleAddress, std::unique_ptr<std::byte[]>> blocks_;
    std::deque<std::string> libraries_; // what a Library points at
};

} // namespace mirevan::support::test
