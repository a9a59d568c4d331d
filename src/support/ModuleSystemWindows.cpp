#include "support/ModuleSystem.h"

#include <windows.h>

#include <cstdint>

namespace mirevan::support {

namespace {

class WindowsModuleSystem final : public ModuleSystem
{
public:
    std::optional<ModuleBlock> reserve(std::size_t size, std::optional<ModuleAddress> at) override
    {
        void* wanted = at ? reinterpret_cast<void*>(std::uintptr_t {*at}) : nullptr;
        void* memory = VirtualAlloc(wanted, size, MEM_COMMIT | MEM_RESERVE, PAGE_EXECUTE_READWRITE);
        if (memory == nullptr)
            return std::nullopt;
        const auto address = reinterpret_cast<std::uintptr_t>(memory);
        // A 64-bit process may place it where the image's 32-bit addresses cannot reach.
        if (address + size > (std::uint64_t {1} << 32)) {
            VirtualFree(memory, 0, MEM_RELEASE);
            return std::nullopt;
        }
        return ModuleBlock {static_cast<std::byte*>(memory), static_cast<ModuleAddress>(address), size};
    }

    bool release(const ModuleBlock& block) override { return VirtualFree(block.memory, 0, MEM_RELEASE) != 0; }

    Library loadLibrary(const std::string& name) override { return LoadLibraryA(name.c_str()); }

    ModuleAddress findProcedure(Library library, const ImportedProcedure& procedure) override
    {
        // An ordinal goes in place of the name, as a number below 0x10000.
        const char* name = procedure.ordinal ? reinterpret_cast<const char*>(std::uintptr_t {*procedure.ordinal})
                                             : procedure.name.c_str();
        const FARPROC found = GetProcAddress(static_cast<HMODULE>(library), name);
        return static_cast<ModuleAddress>(reinterpret_cast<std::uintptr_t>(found));
    }

    bool callEntry([[maybe_unused]] ModuleAddress entry, [[maybe_unused]] DllReason reason) override
    {
#if defined(_M_IX86) || defined(__i386__)
        using DllEntry = BOOL(WINAPI*)(HINSTANCE, DWORD, LPVOID);
        return reinterpret_cast<DllEntry>(std::uintptr_t {entry})(nullptr, static_cast<DWORD>(reason), nullptr)
            != FALSE;
#else
        return false; // a 64-bit process cannot run 32-bit code
#endif
    }
};

} // namespace

ModuleSystem& nativeModuleSystem()
{
    static WindowsModuleSystem system;
    return system;
}

} // namespace mirevan::support
