// The loader on this process's own system side: real memory at real 32-bit addresses. Built for
// 64-bit Linux with the other tests, and for 32-bit x86 (run under qemu-i386), where the images'
// code runs for real.
#include "support/MemoryModule.h"
#include "support/PeImages.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace mirevan::support::test {
namespace {

template<typename T>
T at(ModuleAddress address)
{
    return reinterpret_cast<T>(std::uintptr_t {address});
}

TEST(MemoryModuleNativeTest, MapsAndRelocatesInRealMemory)
{
    const Image program = readPeImage("program.exe");
    // The second copy cannot have the image base: it is relocated for real.
    MemoryModule first;
    MemoryModule second;
    ASSERT_EQ(first.load(program), LoadResult::loaded);
    ASSERT_EQ(second.load(program), LoadResult::loaded);
    EXPECT_NE(first.getHandle(), second.getHandle());
    for (const MemoryModule* module : {&first, &second}) {
        // The image's pointers are 32 bits wide, also in a 64-bit process.
        const ModuleAddress pointer = *at<const std::uint32_t*>(module->findExport("pointer"));
        EXPECT_EQ(*at<const int*>(pointer), 7);
    }
    EXPECT_TRUE(first.free());
    EXPECT_TRUE(second.free());
    // Released: the image base is free again.
    ASSERT_EQ(first.load(program), LoadResult::loaded);
    EXPECT_EQ(first.getHandle(), 0x13000000u);
    EXPECT_TRUE(first.free());
}

#if defined(__i386__)

std::vector<unsigned> notes;

// host.dll's `note`, which the images' entry functions call; their code keeps the stack
// aligned to 4 bytes only.
extern "C" __attribute__((force_align_arg_pointer)) void note(unsigned reason)
{
    notes.push_back(reason);
}

TEST(MemoryModuleNativeTest, RunsTheImagesCode)
{
    notes.clear();
    MemoryModule plain;
    ASSERT_EQ(plain.load(readPeImage("plain.dll")), LoadResult::loaded);
    const auto add = at<int (*)(int, int)>(plain.findExport("add"));
    const auto greeting = at<const char* (*)()>(plain.findExport("greeting"));
    const auto message = at<const char* const*>(plain.findExport("message"));
    EXPECT_EQ(add(2, 3), 5);
    EXPECT_EQ(greeting(), *message);
    EXPECT_STREQ(*message, "hello from a mapped image");

    // Imports bound to the other mapped image and to this program.
    const ImportResolver resolver = [&](const char* library, const char* procedure, std::int32_t) -> ModuleAddress {
        if (std::strcmp(library, "host.dll") == 0)
            return std::strcmp(procedure, "note") == 0
                ? static_cast<ModuleAddress>(reinterpret_cast<std::uintptr_t>(&note))
                : 0;
        return std::strcmp(library, "plain.dll") == 0 ? plain.findExport(procedure) : 0;
    };
    MemoryModule importer;
    ASSERT_EQ(importer.load(readPeImage("importer.dll"), resolver), LoadResult::loaded);
    EXPECT_EQ(notes, std::vector<unsigned> {1});
    EXPECT_EQ(at<int (*)(int, int, int)>(importer.findExport("sum3"))(1, 2, 3), 6);
    EXPECT_EQ(at<const char* (*)()>(importer.findExport("relayedGreeting"))(), *message);
    EXPECT_TRUE(importer.free());
    EXPECT_EQ(notes, (std::vector<unsigned> {1, 0}));

    notes.clear();
    MemoryModule refuse;
    EXPECT_EQ(refuse.load(readPeImage("refuse.dll"), resolver), LoadResult::entryFailed);
    EXPECT_EQ(notes, (std::vector<unsigned> {1, 0}));
    EXPECT_EQ(refuse.getHandle(), 0u);
    EXPECT_TRUE(plain.free());
}

#else

TEST(MemoryModuleNativeTest, ADllCannotBeStartedByA64BitProcess)
{
    MemoryModule plain;
    EXPECT_EQ(plain.load(readPeImage("plain.dll")), LoadResult::entryFailed);
    EXPECT_EQ(plain.getHandle(), 0u);
}

#endif

} // namespace
} // namespace mirevan::support::test
