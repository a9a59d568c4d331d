#pragma once

#include "support/ModuleSystem.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>

namespace mirevan::support {

enum class LoadResult
{
    loaded,
    // The header checks, in the order they are made.
    tooSmall, // under 64 bytes: no DOS header
    notMz,
    ntHeadersBeyondEnd,
    notPe,
    notI386, // a machine other than the 32-bit x86
    badOptionalHeader, // shorter than its fixed fields
    notPe32, // the optional header's magic is not PE32's (0x10b)
    notExecutable, // IMAGE_FILE_EXECUTABLE_IMAGE missing
    sectionTableBeyondEnd,
    // Past the headers.
    badLayout, // no size, a size beyond 32 bits, section data or the entry point outside the image
    noMemory,
    badRelocations, // a relocation block or target outside the image
    badImports, // a descriptor, name or address table outside the image
    importNotFound, // neither the resolver nor the system supplies an import
    entryFailed, // the DLL's entry function returned 0
    previousNotFreed, // the image mapped before could not be freed
};

// Supplies an import before the system is asked: the library's name, the procedure's name (an
// ordinal as decimal text) and the caller's data; 0 leaves the import to the system.
using ImportResolver = std::function<ModuleAddress(const char* library, const char* procedure, std::int32_t data)>;

// Maps a 32-bit Windows DLL image (PE32) from memory, as the system loader would from a file:
// checks, one block for the image, sections, base relocations, imports, the entry call. Every
// offset and address the image gives is checked against the image or the block; an image that
// does not fit is refused, with nothing left reserved.
//
// Copies name the same mapping: a free or load through one is seen by all. Destruction leaves the
// image mapped, as its code may still be in use (hooks, callbacks); free() unmaps it.
class MemoryModule
{
public:
    explicit MemoryModule(ModuleSystem& system = nativeModuleSystem());

    // Frees the image mapped before, then maps `image`.
    LoadResult load(
        std::span<const std::byte> image, const ImportResolver& resolver = {}, std::int32_t resolverData = 0);
    // Calls the DLL's entry with DLL_PROCESS_DETACH and releases the block; true when nothing is
    // mapped afterwards. Headers that no longer read as PE leave the block mapped.
    bool free();
    // An export by exact name, or by ordinal when `name` is a decimal number written plainly
    // ("7", not "07"); 0 when there is none. A forwarder's address is that of its text.
    ModuleAddress findExport(std::string_view name) const;
    // The entry function's address; 0 when nothing is mapped.
    ModuleAddress getEntryPoint() const;
    // The block's address; 0 when nothing is mapped.
    ModuleAddress getHandle() const { return mapping_->address; }

private:
    ModuleSystem* system_;
    std::shared_ptr<ModuleBlock> mapping_;
};

} // namespace mirevan::support
