// Takes arbitrary bytes as a PE32 image (seeded with the loader tests' DLLs), maps it into heap
// memory, looks up exports and frees it. A crash, a sanitizer report (an access outside the image
// or the block), or a failed load that leaves memory reserved is a finding.

#include "support/MemoryModule.h"
#include "support/RecordingModuleSystem.h"

#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

using namespace mirevan::support;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    test::RecordingModuleSystem system;
    system.sizeLimit = 4 << 20;
    system.procedures[{"host.dll", "note"}] = 0xb0000001;
    system.attachResult = size % 2 == 0;
    // Supplies every import but those of host.dll, which go to the system.
    const ImportResolver resolver = [](const char* library, const char*, std::int32_t) {
        return std::string_view(library) == "host.dll" ? 0 : ModuleAddress {0x1000};
    };
    MemoryModule module(system);
    if (module.load(std::as_bytes(std::span(data, size)), resolver) != LoadResult::loaded) {
        if (system.blocksHeld() != 0)
            std::abort();
        return 0;
    }
    for (const char* name : {"add", "greeting", "message", "forwarded", "sum3", "1", "2", "4", "65535", "x"})
        (void)module.findExport(name);
    (void)module.getEntryPoint();
    (void)module.free();
    return 0;
}
