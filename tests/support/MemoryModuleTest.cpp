#include "support/MemoryModule.h"

#include "support/PeImages.h"
#include "support/RecordingModuleSystem.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <tuple>

namespace mirevan::support::test {
namespace {

// The bases the two DLLs are linked for. Expected handles, exports and log lines are computed from
// them, so they must agree with the bases stored in the sample images.
constexpr ModuleAddress plainBase = 0x10000000;
constexpr ModuleAddress importerBase = 0x11000000;

using Strings = std::vector<std::string>;

// Uses the recording system's own formatting so that expected log lines are spelled as the log
// spells them: 0x10000000 becomes "10000000", eight digits with no prefix, as in the cases that
// write the address out.
std::string hex(ModuleAddress address)
{
    return RecordingModuleSystem::hex(address);
}

std::uint32_t entryRva(const Image& image)
{
    // Offset 16 of the optional header is the entry point's RVA. It is relative, so callers add
    // the address the image really went to, not the base it was linked for.
    return get32(image, optionalHeader(image) + 16);
}

// Reads a 32-bit value of a mapped image through its made-up address.
std::uint32_t mapped32(const RecordingModuleSystem& system, const MemoryModule& module, ModuleAddress address)
{
    // The span ends right behind the value read: address 0x10002000 in a block at 0x10000000 gives
    // offset 0x2000 and a span of 0x2004 bytes. That length is derived from the address and not
    // from the block, so the address must lie inside the mapped block and not below the handle.
    return get32({system.memoryAt(module.getHandle()), address - module.getHandle() + 4}, address - module.getHandle());
}

std::string mappedText(const RecordingModuleSystem& system, const MemoryModule& module, ModuleAddress address)
{
    // Copies up to the first zero byte with no other limit, so the address must be that of a
    // terminated text in the block. The returned string is a copy and outlives the mapping.
    return reinterpret_cast<const char*>(system.memoryAt(module.getHandle()) + (address - module.getHandle()));
}

// Runs `change` on a copy of the image.
Image changed(Image image, const std::function<void(Image&)>& change)
{
    change(image);
    return image;
}

TEST(MemoryModuleTest, RefusesImagesThatFailTheHeaderChecksWithNothingReserved)
{
    const Image plain = readPeImage("plain.dll");
    const std::size_t nt = ntHeaders(plain);
    // The section count is the 16-bit field at nt + 6; the mask drops the two bytes of the next
    // field that the 32-bit read brings along. Asking for the header whose index equals the count
    // gives the offset just behind the last one, which is the end of the table.
    const std::size_t sectionTableEnd = sectionHeader(plain, get32(plain, nt + 6) & 0xffff);
    // The rows address fields from nt: 4 is the machine, 6 the section count, 20 the size of the
    // optional header, 22 the characteristics and 24 the optional header's magic. The full 32-bit
    // NT headers take 4 + 20 + 224 = 248 bytes, so a file cut at nt + 247 lacks one. Likewise 95
    // is one less than the 96 fixed bytes of the optional header.
    const struct
    {
        const char* what;
        std::function<void(Image&)> change;
        LoadResult expected;
    } cases[] = {
        {"63 bytes", [](Image& image) { image.resize(63); }, LoadResult::tooSmall},
        {"no MZ", [](Image& image) { image[1] = std::byte {'X'}; }, LoadResult::notMz},
        {"NT headers one byte short", [&](Image& image) { image.resize(nt + 247); }, LoadResult::ntHeadersBeyondEnd},
        {"e_lfanew near 4 GiB", [](Image& image) { put32(image, 0x3c, 0xfffffff0); }, LoadResult::ntHeadersBeyondEnd},
        {"no PE signature", [&](Image& image) { image[nt + 2] = std::byte {1}; }, LoadResult::notPe},
        {"an AMD64 image (PE32+)",
            [&](Image& image) {
                // Machine and magic are both changed, as in a real 64-bit image, so either check
                // could refuse it. Expecting notI386 fixes the order: the machine is looked at
                // before the magic.
                put16(image, nt + 4, 0x8664);
                put16(image, nt + 24, 0x20b);
            },
            LoadResult::notI386},
        {"an ARM image", [&](Image& image) { put16(image, nt + 4, 0x1c4); }, LoadResult::notI386},
        {"PE32+ magic on an i386 image", [&](Image& image) { put16(image, nt + 24, 0x20b); }, LoadResult::notPe32},
        {"optional header shorter than its fixed fields", [&](Image& image) { put16(image, nt + 20, 95); },
            LoadResult::badOptionalHeader},
        {"optional header past the end", [&](Image& image) { put16(image, nt + 20, 0xffff); },
            LoadResult::ntHeadersBeyondEnd},
        {"not an executable image", [&](Image& image) { image[nt + 22] &= ~std::byte {0x02}; },
            LoadResult::notExecutable},
        {"section table one byte short", [&](Image& image) { image.resize(sectionTableEnd - 1); },
            LoadResult::sectionTableBeyondEnd},
        {"65535 sections", [&](Image& image) { put16(image, nt + 6, 0xffff); }, LoadResult::sectionTableBeyondEnd},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.what);
        // A fresh system for each row, so that the empty log below speaks for this row alone: the
        // refusal came before the first reservation.
        RecordingModuleSystem system;
        MemoryModule module(system);
        EXPECT_EQ(module.load(changed(plain, test.change)), test.expected);
        EXPECT_EQ(module.getHandle(), 0u);
        EXPECT_EQ(system.log, Strings {});
    }
}

TEST(MemoryModuleTest, MapsRelocatesAndAttachesAtAnyBase)
{
    const Image plain = readPeImage("plain.dll");
    // The pointer held by `message` (RVA 0x2000) as linked for the image base.
    const std::uint32_t linkedPointer = get32(plain, fileOffset(plain, 0x2000));
    for (const bool baseTaken : {false, true}) {
        SCOPED_TRACE(baseTaken ? "image base taken" : "at the image base");
        RecordingModuleSystem system;
        if (baseTaken)
            system.takenAddresses = {plainBase};
        MemoryModule module(system);
        ASSERT_EQ(module.load(plain), LoadResult::loaded);

        const ModuleAddress handle = baseTaken ? system.anywhere : plainBase;
        EXPECT_EQ(module.getHandle(), handle);
        // The linked base is asked for first, and a reservation anywhere follows only when that
        // one fails. The attach comes last and uses the entry point's address in the block
        // actually obtained.
        Strings expected {"reserve " + hex(plainBase)};
        if (baseTaken)
            expected.push_back("reserve anywhere");
        expected.push_back("attach " + hex(handle + entryRva(plain)));
        EXPECT_EQ(system.log, expected);
        EXPECT_EQ(module.getEntryPoint(), handle + entryRva(plain));

        const ModuleAddress message = module.findExport("message");
        ASSERT_EQ(message, handle + 0x2000);
        const std::uint32_t pointer = mapped32(system, module, message);
        // Relocation adds the distance between the real and the linked base. A pointer linked as
        // 0x10003000 would become 0x20003000 in a block at 0x20000000; at the image base the
        // distance is 0 and the pointer stays as it was.
        EXPECT_EQ(pointer, linkedPointer - plainBase + handle);
        EXPECT_EQ(mappedText(system, module, pointer), "hello from a mapped image");
        // The headers are copied; the zero-filled section (0x27000 bytes, none in the file) is mapped.
        EXPECT_EQ(std::memcmp(system.memoryAt(handle), "MZ", 2), 0);
        // The last four bytes of that section, at handle + 0x2affc. Reading at its very end shows
        // that the block covers the whole virtual size and not just the part backed by file data.
        EXPECT_EQ(mapped32(system, module, handle + 0x4000 + 0x27000 - 4), 0u);
        EXPECT_TRUE(module.free());
    }
}

TEST(MemoryModuleTest, TheSectionTableFollowsTheOptionalHeaderItsSizeGives)
{
    // plain.dll with the shortest optional header that still holds the relocation directory:
    // 96 fixed bytes and six directories, the section table moved up behind it.
    Image image = readPeImage("plain.dll");
    const std::size_t nt = ntHeaders(image);
    const std::size_t sections = get32(image, nt + 6) & 0xffff;
    // The optional header starts 24 bytes after nt, behind the 4-byte signature and the 20-byte
    // file header. Its new size is 96 + 6 * 8 = 144 bytes, eight for each directory, and the table
    // must start right after it.
    const std::size_t shortTable = nt + 24 + 144;
    std::copy_n(image.begin() + static_cast<std::ptrdiff_t>(sectionHeader(image, 0)), 40 * sections,
        image.begin() + static_cast<std::ptrdiff_t>(shortTable));
    // The two fields have to agree: this size says where the section table begins, while the count
    // at offset 92 of the optional header says how many directories may be read. Relocations are
    // directory 5, counted from 0, so six is the smallest count that includes them.
    put16(image, nt + 20, 144);
    put32(image, nt + 24 + 92, 6);
    const std::uint32_t codeRva = 0x1000;
    // The file offset is worked out on an untouched sample, whose section table has not been
    // moved. Only headers were changed, so the section data lies at the same offset in both
    // images.
    const std::uint32_t code = get32(image, fileOffset(readPeImage("plain.dll"), codeRva));

    RecordingModuleSystem system;
    MemoryModule module(system);
    ASSERT_EQ(module.load(image), LoadResult::loaded);
    EXPECT_EQ(module.findExport("add"), plainBase + codeRva);
    EXPECT_EQ(mapped32(system, module, plainBase + codeRva), code);
    EXPECT_EQ(mappedText(system, module, mapped32(system, module, module.findExport("message"))),
        "hello from a mapped image");
    EXPECT_TRUE(module.free());

    // Directories beyond NumberOfRvaAndSizes are not there: without its relocations the image
    // still loads at its base, and its pointer stays as linked.
    put32(image, nt + 24 + 92, 5);
    // With its base taken the image goes elsewhere, where applied relocations would change the
    // pointer. Finding the linked value therefore shows that the sixth directory was left unread,
    // although its bytes are still in the file.
    system.takenAddresses = {plainBase};
    ASSERT_EQ(module.load(image), LoadResult::loaded);
    EXPECT_EQ(mapped32(system, module, module.findExport("message")),
        get32(image, fileOffset(readPeImage("plain.dll"), 0x2000)));
    EXPECT_TRUE(module.free());
}

TEST(MemoryModuleTest, FindsExportsByExactNameOrPlainDecimalOrdinal)
{
    RecordingModuleSystem system;
    MemoryModule module(system);
    ASSERT_EQ(module.load(readPeImage("plain.dll")), LoadResult::loaded);

    const ModuleAddress add = module.findExport("add");
    EXPECT_EQ(add, plainBase + 0x1000);
    const std::tuple<const char*, const char*> sameExport[] = {
        {"add", "1"},
        {"greeting", "2"},
        {"message", "3"},
        {"forwarded", "4"},
    };
    for (const auto& [name, ordinal] : sameExport) {
        SCOPED_TRACE(name);
        EXPECT_NE(module.findExport(name), 0u);
        // An ordinal is passed as decimal text through the same parameter as a name, and both ways
        // must lead to one address.
        EXPECT_EQ(module.findExport(name), module.findExport(ordinal));
    }
    // A forwarder is not followed: its address is that of its text.
    EXPECT_EQ(mappedText(system, module, module.findExport("forwarded")), "host.note");

    // Near misses in case, spacing, length and number format, then the ordinals just outside 1 to
    // 4. The last is 2^32 + 1: cut to 32 bits it would turn into 1 and wrongly find "add".
    for (const char* miss : {"Add", "ADD", "add ", "ad", "01", "+1", " 1", "0", "5", "-1", "", "4294967297"}) {
        SCOPED_TRACE(miss);
        EXPECT_EQ(module.findExport(miss), 0u);
    }
    EXPECT_TRUE(module.free());
}

// What the resolver was asked, and its data.
using ResolverCall = std::tuple<std::string, std::string, std::int32_t>;

TEST(MemoryModuleTest, BindsImportsFromTheAddressTableThroughResolverThenSystem)
{
    // The descriptors' lookup tables zeroed: the address table alone names the imports.
    Image importer = readPeImage("importer.dll");
    const std::size_t descriptors = fileOffset(importer, get32(importer, dataDirectory(importer, importDirectory)));
    // Import descriptors are 20 bytes long, with the lookup table's RVA at offset 0 and the
    // address table's at 16. A zero address table ends the list, so the loop tests that field and
    // leaves it unchanged.
    for (std::size_t descriptor = descriptors; get32(importer, descriptor + 16) != 0; descriptor += 20)
        put32(importer, descriptor, 0);

    RecordingModuleSystem system;
    system.procedures[{"host.dll", "note"}] = 0xb0000001;
    std::vector<ResolverCall> asked;
    const ImportResolver resolver = [&](const char* library, const char* procedure, std::int32_t data) {
        asked.emplace_back(library, procedure, data);
        if (std::string(library) != "plain.dll")
            return ModuleAddress {0}; // left to the system
        // The second import from plain.dll is by ordinal and reaches the resolver as the text "2",
        // so it gets the other address. The two distinct values show below that each answer landed
        // in its own slot.
        return std::string(procedure) == "add" ? ModuleAddress {0xa0000001} : ModuleAddress {0xa0000002};
    };
    MemoryModule module(system);
    ASSERT_EQ(module.load(importer, resolver, 77), LoadResult::loaded);

    EXPECT_EQ(asked,
        (std::vector<ResolverCall> {{"host.dll", "note", 77}, {"plain.dll", "add", 77}, {"plain.dll", "2", 77}}));
    // A library is requested from the system for both descriptors, even for plain.dll, whose
    // procedures all came from the resolver. The attach is last because the entry code may call
    // through the imports.
    EXPECT_EQ(system.log,
        (Strings {"reserve " + hex(importerBase), "library host.dll", "library plain.dll",
            "attach " + hex(importerBase + entryRva(importer))}));
    // The address tables of the two descriptors, as mapped.
    std::vector<std::uint32_t> slots;
    // Walks the descriptors in the mapped image as the loader must. A table RVA of 0 makes the sum
    // equal to the base, which marks the end of the list.
    for (ModuleAddress descriptor = importerBase + get32(importer, dataDirectory(importer, importDirectory));;
         descriptor += 20) {
        const ModuleAddress table = importerBase + mapped32(system, module, descriptor + 16);
        if (table == importerBase)
            break;
        for (ModuleAddress slot = table;; slot += 4) {
            // The terminating zero is stored before the test, so the expected list shows one 0
            // after each library's slots. This also checks that binding did not write over the
            // terminators.
            slots.push_back(mapped32(system, module, slot));
            if (slots.back() == 0)
                break;
        }
    }
    EXPECT_EQ(slots, (std::vector<std::uint32_t> {0xb0000001, 0, 0xa0000001, 0xa0000002, 0}));
    EXPECT_TRUE(module.free());
}

TEST(MemoryModuleTest, AnImportNobodySuppliesReleasesTheBlock)
{
    // All but greeting, imported by ordinal.
    RecordingModuleSystem system;
    system.procedures[{"host.dll", "note"}] = 0xb0000001;
    system.procedures[{"plain.dll", "add"}] = 0xa0000001;
    MemoryModule module(system);
    EXPECT_EQ(module.load(readPeImage("importer.dll")), LoadResult::importNotFound);
    EXPECT_EQ(module.getHandle(), 0u);
    // No attach or detach appears: a missing import ends the load before the entry point is
    // reached, and the block already reserved is given back.
    EXPECT_EQ(system.log,
        (Strings {
            "reserve " + hex(importerBase), "library host.dll", "library plain.dll", "release " + hex(importerBase)}));
    EXPECT_EQ(system.blocksHeld(), 0u);
}

TEST(MemoryModuleTest, EntryRefusalDetachesAndReleases)
{
    const Image refuse = readPeImage("refuse.dll");
    RecordingModuleSystem system;
    system.procedures[{"host.dll", "note"}] = 0xb0000001;
    // Makes the recorded entry call report a refusal, as a DLL does by returning FALSE on attach.
    system.attachResult = false;
    MemoryModule module(system);
    EXPECT_EQ(module.load(refuse), LoadResult::entryFailed);
    const std::string entry = hex(0x12000000 + entryRva(refuse));
    // A refused attach is still followed by a detach to the same entry address. The detach has to
    // precede the release, because the entry code lies in the block being released.
    EXPECT_EQ(system.log,
        (Strings {"reserve 12000000", "library host.dll", "attach " + entry, "detach " + entry, "release 12000000"}));
    EXPECT_EQ(module.getHandle(), 0u);
    EXPECT_EQ(system.blocksHeld(), 0u);
}

TEST(MemoryModuleTest, AnImageWithoutTheDllFlagGetsNoEntryCall)
{
    const Image program = readPeImage("program.exe");
    RecordingModuleSystem system;
    system.takenAddresses = {0x13000000};
    MemoryModule module(system);
    ASSERT_EQ(module.load(program), LoadResult::loaded);
    // Relocated: the exported pointer points at `value`, 7, wherever the image went.
    const ModuleAddress pointer = mapped32(system, module, module.findExport("pointer"));
    EXPECT_EQ(mapped32(system, module, pointer), 7u);
    EXPECT_TRUE(module.free());
    // The release names the address really obtained, not the linked base. Neither loading nor
    // freeing adds an entry call to the log.
    EXPECT_EQ(system.log, (Strings {"reserve 13000000", "reserve anywhere", "release " + hex(system.anywhere)}));
}

TEST(MemoryModuleTest, ADllWithoutAnEntryPointGetsNoEntryCall)
{
    Image plain = readPeImage("plain.dll");
    // An entry RVA of 0 means there is no entry point. Added to the base like any other RVA it
    // would give the address of the headers, which are not code.
    put32(plain, optionalHeader(plain) + 16, 0);
    RecordingModuleSystem system;
    MemoryModule module(system);
    ASSERT_EQ(module.load(plain), LoadResult::loaded);
    EXPECT_TRUE(module.free());
    EXPECT_EQ(system.log, (Strings {"reserve 10000000", "release 10000000"}));
}

TEST(MemoryModuleTest, FreeDetachesReleasesAndLoadsAgain)
{
    const Image plain = readPeImage("plain.dll");
    const std::string entry = hex(plainBase + entryRva(plain));
    RecordingModuleSystem system;
    MemoryModule module(system);
    EXPECT_TRUE(module.free()); // nothing mapped
    EXPECT_EQ(module.findExport("add"), 0u);
    EXPECT_EQ(module.getEntryPoint(), 0u);

    ASSERT_EQ(module.load(plain), LoadResult::loaded);
    // The copy shares the module's state, so freeing through one object must be visible through
    // the other; a stale handle here would point into released memory.
    const MemoryModule copy = module; // names the same mapping
    EXPECT_EQ(copy.getHandle(), plainBase);
    EXPECT_TRUE(module.free());
    EXPECT_TRUE(module.free());
    EXPECT_EQ(module.getHandle(), 0u);
    EXPECT_EQ(copy.getHandle(), 0u);
    EXPECT_EQ(copy.findExport("add"), 0u);
    EXPECT_EQ(copy.getEntryPoint(), 0u);
    EXPECT_EQ(system.blocksHeld(), 0u);

    // Loading over a mapped image detaches and releases it first.
    ASSERT_EQ(module.load(plain), LoadResult::loaded);
    ASSERT_EQ(module.load(plain), LoadResult::loaded);
    EXPECT_EQ(module.findExport("add"), plainBase + 0x1000);
    // The first pair of lines belongs to the load and the two free() calls after it: the second of
    // those adds nothing, though it returns true. The next load is undone by the one after it,
    // whose own mapping is still held at this point.
    EXPECT_EQ(system.log,
        (Strings {"reserve 10000000", "attach " + entry, "detach " + entry, "release 10000000", //
            "reserve 10000000", "attach " + entry, "detach " + entry, "release 10000000", //
            "reserve 10000000", "attach " + entry}));

    // Headers that no longer read as PE: nothing is released, and nothing is mapped over them.
    system.memoryAt(plainBase)[0] = std::byte {0};
    EXPECT_FALSE(module.free());
    // A load first has to free what is mapped, so a failure there stops it before any new
    // reservation. The handle stays valid, and once the header byte is restored the same block can
    // be freed.
    EXPECT_EQ(module.load(plain), LoadResult::previousNotFreed);
    EXPECT_EQ(module.getHandle(), plainBase);
    system.memoryAt(plainBase)[0] = std::byte {'M'};
    EXPECT_TRUE(module.free());
    EXPECT_EQ(system.blocksHeld(), 0u);
}

// Offsets and sizes that point outside the image or the block: the load fails before touching
// anything it does not own, and leaves nothing reserved.
TEST(MemoryModuleTest, RefusesImagesThatPointOutsideThemselves)
{
    const Image plain = readPeImage("plain.dll");
    const Image importer = readPeImage("importer.dll");
    const std::size_t optional = optionalHeader(plain);
    const std::size_t firstSection = sectionHeader(plain, 0);
    // The first relocation block: its page RVA at offset 0 and its size at offset 4. The size
    // counts the block's own 8-byte header, so a size of 0 would never lead on to a next block.
    const std::size_t relocations = fileOffset(plain, get32(plain, dataDirectory(plain, relocationDirectory)));
    const std::size_t descriptor = fileOffset(importer, get32(importer, dataDirectory(importer, importDirectory)));
    // The first entry of the first library's address table. In the file it still holds the RVA of
    // the procedure's hint and name, which binding replaces with an address.
    const std::size_t firstSlot = fileOffset(importer, get32(importer, descriptor + 16));
    const struct
    {
        const char* what;
        // A reference to one of the two samples above; changed() copies it, so the rows do not
        // affect each other. No base is taken in this test, so the relocation rows also show that
        // the table is checked when the image gets its linked base.
        const Image& image;
        std::function<void(Image&)> change;
        LoadResult expected;
    } cases[] = {
        {"section data past the end of the file", plain, [&](Image& i) { put32(i, firstSection + 20, 0xfffffff0); },
            LoadResult::badLayout},
        {"section alignment 0", plain, [&](Image& i) { put32(i, optional + 32, 0); }, LoadResult::badLayout},
        {"a section ending beyond 4 GiB", plain,
            [&](Image& i) {
                // The section would end at 0xfffff000 + 0x2000 = 0x100001000, which wraps to
                // 0x1000 in 32 bits and would then look like a small, fitting section.
                put32(i, firstSection + 12, 0xfffff000);
                put32(i, firstSection + 8, 0x2000);
            },
            LoadResult::badLayout},
        {"no size and no sections", plain,
            [&](Image& i) {
                // Offset 56 is the image size. With that and the section count both 0 there is
                // nothing to map.
                put32(i, optional + 56, 0);
                put16(i, ntHeaders(i) + 6, 0);
            },
            LoadResult::badLayout},
        {"entry point past the image", plain, [&](Image& i) { put32(i, optional + 16, 0x7ffffff0); },
            LoadResult::badLayout},
        {"relocation directory past the image", plain,
            [&](Image& i) { put32(i, dataDirectory(i, relocationDirectory), 0xfffffff0); }, LoadResult::badRelocations},
        {"relocation block of size 0", plain, [&](Image& i) { put32(i, relocations + 4, 0); },
            LoadResult::badRelocations},
        {"relocation block past its directory", plain, [&](Image& i) { put32(i, relocations + 4, 0x1000); },
            LoadResult::badRelocations},
        {"relocation target past the image", plain, [&](Image& i) { put32(i, relocations, 0x7ffff000); },
            LoadResult::badRelocations},
        {"import directory past the image", importer,
            [&](Image& i) { put32(i, dataDirectory(i, importDirectory), 0x7ffffff0); }, LoadResult::badImports},
        {"library name past the image", importer, [&](Image& i) { put32(i, descriptor + 12, 0x7ffffff0); },
            LoadResult::badImports},
        {"address table past the image", importer, [&](Image& i) { put32(i, descriptor + 16, 0x7ffffff0); },
            LoadResult::badImports},
        {"procedure name past the image", importer, [&](Image& i) { put32(i, firstSlot, 0x7ffffff0); },
            LoadResult::badImports},
    };
    // Answers every import, so a failing import row must come from its broken table and not from a
    // procedure nobody supplies.
    const ImportResolver everything = [](const char*, const char*, std::int32_t) { return ModuleAddress {0x1234}; };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.what);
        RecordingModuleSystem system;
        MemoryModule module(system);
        EXPECT_EQ(module.load(changed(test.image, test.change), everything), test.expected);
        EXPECT_EQ(module.getHandle(), 0u);
        // Counts held blocks instead of expecting an empty log, since a load may reserve and
        // release before it fails. What matters is that nothing stays reserved and that no entry
        // point was called.
        EXPECT_EQ(system.blocksHeld(), 0u);
        EXPECT_EQ(
            std::ranges::count_if(system.log, [](const std::string& call) { return call.starts_with("attach"); }), 0);
    }
}

TEST(MemoryModuleTest, ExportTablesOutsideTheImageFindNothing)
{
    const Image plain = readPeImage("plain.dll");
    const std::uint32_t directory = get32(plain, dataDirectory(plain, exportDirectory));
    // The directory's field at 28 holds the RVA of the function table, so this is also the RVA of
    // its first entry, the one for ordinal 1.
    const std::uint32_t functions = get32(plain, fileOffset(plain, directory + 28));
    const struct
    {
        const char* what;
        std::uint32_t at; // RVA of the field changed in the mapped image
        std::uint32_t value;
        // A name is looked up through the name table, the name-ordinal table and then the function
        // table, while an ordinal needs the function table alone. Damage to either name table
        // therefore leaves "1" working, and damage to the function side loses both.
        bool byName; // whether "add" is still found
        bool byOrdinal; // whether "1" is
    } cases[] = {
        {"function table past the image", directory + 28, 0x7ffffff0, false, false},
        {"name table past the image", directory + 32, 0x7ffffff0, false, true},
        {"name-ordinal table past the image", directory + 36, 0x7ffffff0, false, true},
        {"function of ordinal 1 past the image", functions, 0x7ffffff0, false, false},
        {"4294967295 functions", directory + 20, 0xffffffff, true, true},
        {"4294967295 names", directory + 24, 0xffffffff, true, true},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.what);
        RecordingModuleSystem system;
        MemoryModule module(system);
        ASSERT_EQ(module.load(plain), LoadResult::loaded);
        // Changed after loading, so the lookup itself has to check the fields at each call. With a
        // count of 4294967295 the valid entries must still be found, and the search for "nothing"
        // must end without reading past the image.
        put32({system.memoryAt(module.getHandle()), test.at + 4}, test.at, test.value);
        EXPECT_EQ(module.findExport("add") != 0, test.byName);
        EXPECT_EQ(module.findExport("1") != 0, test.byOrdinal);
        EXPECT_EQ(module.findExport("nothing"), 0u);
        EXPECT_TRUE(module.free());
    }
}

} // namespace
} // namespace mirevan::support::test
