#include "support/ModuleSystem.h"

#include <sys/mman.h>

#include <cstdint>

namespace mirevan::support {

namespace {

// Only a 32-bit x86 process can run the code of a PE32 image.
#if defined(__i386__)
constexpr bool runsImageCode = true;
#else
constexpr bool runsImageCode = false;
#endif

std::optional<ModuleBlock> mapAnonymous(std::size_t size, void* hint, int placement)
{
    // Executable only where the image's code can run at all.
    const int protection = PROT_READ | PROT_WRITE | (runsImageCode ? PROT_EXEC : 0);
    void* memory = mmap(hint, size, protection, MAP_PRIVATE | MAP_ANONYMOUS | placement, -1, 0);
    if (memory == MAP_FAILED)
        return std::nullopt;
    const auto address = reinterpret_cast<std::uintptr_t>(memory);
    // A kernel without MAP_FIXED_NOREPLACE takes the hint as a hint; the image needs 32-bit addresses.
    if ((hint != nullptr && memory != hint) || address + size > (std::uint64_t {1} << 32)) {
        munmap(memory, size);
        return std::nullopt;
    }
    return ModuleBlock {static_cast<std::byte*>(memory), static_cast<ModuleAddress>(address), size};
}

// There is no system library to satisfy a PE import here: imports come from the resolver.
class PosixModuleSystem final : public ModuleSystem
{
public:
    std::optional<ModuleBlock> reserve(std::size_t size, std::optional<ModuleAddress> at) override
    {
        if (at)
            return mapAnonymous(size, reinterpret_cast<void*>(std::uintptr_t {*at}), MAP_FIXED_NOREPLACE);
#if defined(MAP_32BIT)
        return mapAnonymous(size, nullptr, MAP_32BIT);
#else
        return mapAnonymous(size, nullptr, 0);
#endif
    }

    bool release(const ModuleBlock& block) override
    {
        return munmap(block.memory, block.size) == 0;
    }

    Library loadLibrary(const std::string&) override
    {
        return nullptr;
    }

    ModuleAddress findProcedure(Library, const ImportedProcedure&) override
    {
        return 0;
    }

    bool callEntry([[maybe_unused]] ModuleAddress entry, [[maybe_unused]] DllReason reason) override
    {
#if defined(__i386__)
        using DllEntry = int(__attribute__((stdcall))*)(std::uint32_t, std::uint32_t, std::uint32_t);
        return reinterpret_cast<DllEntry>(std::uintptr_t {entry})(0, static_cast<std::uint32_t>(reason), 0) != 0;
#else
        return false;
#endif
    }
};

} // namespace

ModuleSystem& nativeModuleSystem()
{
    static PosixModuleSystem system;
    return system;
}

} // namespace mirevan::support
