#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace mirevan::support {

// An address in the 32-bit address space of a PE32 image.
using ModuleAddress = std::uint32_t;

// The reason passed to a DLL's entry function.
enum class DllReason : std::uint32_t
{
    processDetach = 0,
    processAttach = 1,
};

// A block the system reserved for a mapped image: the bytes the loader writes, and the address
// the image's own code sees them at (the same place where the process can run the image).
struct ModuleBlock
{
    std::byte* memory = nullptr;
    ModuleAddress address = 0;
    std::size_t size = 0;
};

// A procedure a mapped image imports: by name, or by ordinal with `name` its decimal text.
struct ImportedProcedure
{
    std::string name;
    std::optional<std::uint16_t> ordinal;
};

// What the in-memory loader asks of the operating system. The process's own implementation is
// nativeModuleSystem(); tests put in their own to record the calls.
class ModuleSystem
{
public:
    using Library = void*;

    virtual ~ModuleSystem() = default;

    // Reserves and commits `size` zeroed bytes at `at`, or anywhere without it, the whole block
    // within the 32-bit address space the image's code addresses it with; nullopt when that
    // cannot be done.
    virtual std::optional<ModuleBlock> reserve(std::size_t size, std::optional<ModuleAddress> at) = 0;
    virtual bool release(const ModuleBlock& block) = 0;
    // A library for the process, never unloaded; nullptr when there is none of that name.
    virtual Library loadLibrary(const std::string& name) = 0;
    // 0 when the library has no such procedure.
    virtual ModuleAddress findProcedure(Library library, const ImportedProcedure& procedure) = 0;
    // Calls a DLL entry function as entry(0, reason, 0) in the standard Windows calling
    // convention; false when it returns 0 or cannot run in this process.
    virtual bool callEntry(ModuleAddress entry, DllReason reason) = 0;
};

// The system side of this process: VirtualAlloc and LoadLibraryA on Windows, mmap elsewhere.
ModuleSystem& nativeModuleSystem();

} // namespace mirevan::support
