// The console's heap: blocks placed by the program's own calls alone, first fit from the
// start of main memory, the frame buffer from its top; calloc clears, and a forked
// process has main memory of its own.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "korvel.h"
#include "machine.h"
#include "program_libc.h"

namespace {

using sim::ConsoleHeap;

// Checks where the simulated console heap places blocks, what it takes back, and which misuse ends
// the run. Most tests allocate through the program's own malloc, calloc and free, then compare the
// pointers with offsets from the heap's base. Those offsets hold because each test starts with a
// new machine and an empty heap, so adding or reordering an allocation moves the later blocks.
// Frame buffers are taken from the other end of the same memory. The last tests watch the memory
// itself, through the address sanitizer and through a forked child.
class Heap : public ::testing::Test {
protected:
    unsigned char *at(std::size_t offset) { return m_.heap().base() + offset; }
    static unsigned char *bytes(void *p) { return static_cast<unsigned char *>(p); }

    sim::Machine m_;
};

TEST_F(Heap, BlocksFollowEachOtherFromTheStartBehindTheirHeaders)
{
    ASSERT_NE(m_.heap().base(), nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(m_.heap().base()) % 4096, 0u);
    // Data 8 bytes past its header's start, sizes rounded up to 8.
    struct Case {
        std::size_t size;
        std::size_t offset;
    };
    // Each block costs an 8-byte header plus its rounded size. The third starts at 24,600; its
    // single byte takes 8, so the next is at 24,616. A request for 0 bytes still takes 8, which
    // puts the fifth at 24,632.
    const std::vector<Case> cases{{12288, 8}, {12288, 8 + 12288 + 8}, {1, 2 * (12288 + 8) + 8},
                                  {0, 2 * (12288 + 8) + 16 + 8}, {20, 2 * (12288 + 8) + 32 + 8}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.size);
        EXPECT_EQ(bytes(korvel_program_malloc(c.size)), at(c.offset));
    }
    EXPECT_EQ(m_.heap().allocations(), cases.size());
}

TEST_F(Heap, AFreedBlockIsTakenByTheNextRequestThatFitsIt)
{
    void *a = korvel_program_malloc(12288);
    void *b = korvel_program_malloc(12288);
    // Keeps the freed range from joining the free memory behind it, so the requests below meet a
    // hole of limited size.
    void *c = korvel_program_malloc(64);
    korvel_program_free(a);
    korvel_program_free(b);
    EXPECT_EQ(m_.heap().releases(), 2u);
    // The two neighbours are one free range again: a request larger than either fits.
    EXPECT_EQ(korvel_program_malloc(20000), a);
    // The hole is 24,592 bytes with headers. The block of 20,000 uses 20,008 of them, leaving
    // 4,584: enough for 16 bytes here, too little for the 8,000 that follow.
    EXPECT_EQ(bytes(korvel_program_malloc(16)), at(8 + 20000 + 8)) << "first fit: the rest of that range";
    EXPECT_GT(bytes(korvel_program_malloc(8000)), bytes(c)) << "too big for what is left below c";
    korvel_program_free(nullptr);
    EXPECT_EQ(m_.heap().releases(), 2u) << "free(NULL) is nothing";
}

TEST_F(Heap, CallocClearsAndRefusesAnOverflowingProduct)
{
    auto *p = bytes(korvel_program_malloc(256));
    // Fills the block with a nonzero pattern before it is freed. As calloc must return the same
    // block, zeros there can only come from clearing.
    std::memset(p, 0xEE, 256);
    korvel_program_free(p);
    auto *cleared = bytes(korvel_program_calloc(16, 16));
    ASSERT_EQ(cleared, p);
    EXPECT_EQ(std::vector<unsigned char>(cleared, cleared + 256), std::vector<unsigned char>(256, 0));
    // The product is past SIZE_MAX and would wrap to SIZE_MAX - 3, which rounding up to 8 would
    // then turn into 0.
    EXPECT_EQ(korvel_program_calloc(SIZE_MAX / 2, 4), nullptr);
    // A block as large as main memory cannot fit, since its header needs room too.
    EXPECT_EQ(korvel_program_malloc(sim::MainMemory::kDefaultBytes), nullptr);
}

TEST_F(Heap, TheFrameBufferComesFromTheTopOnA32ByteBoundary)
{
    GXRModeObj *mode = VIDEO_GetPreferredMode(nullptr);
    void *heapBlock = korvel_program_malloc(100);
    void *fb = SYS_AllocateFramebuffer(mode);
    const std::size_t size = std::size_t(mode->fbWidth) * mode->xfbHeight * 2;
    // The frame buffer ends exactly where main memory ends, at two bytes a pixel, and the heap
    // block allocated before it does not shift it.
    EXPECT_EQ(fb, at(sim::MainMemory::kDefaultBytes - size));
    EXPECT_EQ(korvel_program_malloc(100), at(8 + 104 + 8)) << "the heap goes on below it";

    const auto block = m_.heap().blockHolding(fb, size);
    ASSERT_TRUE(block);
    EXPECT_TRUE(block->framebuffer);
    // Two bytes starting one below the frame buffer straddle its edge, so no single block holds
    // them.
    EXPECT_FALSE(m_.heap().blockHolding(bytes(fb) - 1, 2));
    (void)heapBlock;
}

TEST(HeapMemory, AFrameBufferThatMainMemoryCannotHoldIsNull)
{
    // No memory, too little, and one byte short of the 614,400 that the preferred mode needs.
    for (const std::size_t memory : {std::size_t(0), std::size_t(64 * 1024), std::size_t(614400 - 1)}) {
        SCOPED_TRACE(memory);
        sim::MachineConfig config;
        config.memoryBytes = memory;
        sim::Machine m(config);
        EXPECT_EQ(SYS_AllocateFramebuffer(VIDEO_GetPreferredMode(nullptr)), nullptr);
        EXPECT_TRUE(m.video().framebuffers().empty());
    }
    sim::MachineConfig config;
    config.memoryBytes = 614400;
    sim::Machine m(config);
    EXPECT_NE(SYS_AllocateFramebuffer(VIDEO_GetPreferredMode(nullptr)), nullptr) << "exactly enough";
    // Even one byte would need 16: the header and 8 bytes of data.
    EXPECT_EQ(korvel_program_malloc(1), nullptr) << "and nothing left for the heap";
}

TEST_F(Heap, BlockHoldingAnswersOnlyForRangesInsideOneLiveBlock)
{
    auto *a = bytes(korvel_program_malloc(64));
    auto *b = bytes(korvel_program_malloc(64));
    struct Case {
        const char *what;
        const unsigned char *start;
        std::size_t length;
        const unsigned char *block;  // null: none
    };
    const std::vector<Case> cases{
        {"the whole of a", a, 64, a},
        {"the last 32 bytes of b", b + 32, 32, b},
        {"one byte past a's end", a + 33, 32, nullptr},
        {"b's header", b - 8, 8, nullptr},
        {"across a and b", a + 48, 32, nullptr},
        {"outside main memory", reinterpret_cast<const unsigned char *>(&cases), 4, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const auto found = m_.heap().blockHolding(c.start, c.length);
        // Compares the start of the block found, so a range in the middle of b must still lead
        // back to b.
        EXPECT_EQ(found ? found->data : nullptr, c.block);
    }
    korvel_program_free(a);
    EXPECT_FALSE(m_.heap().blockHolding(a, 32)) << "a freed block holds nothing";
}

TEST_F(Heap, AFreeOfSomethingTheHeapDidNotGiveFailsTheRun)
{
    void *p = korvel_program_malloc(32);
    int local = 0;
    // The death checks run their statement in a child process, so this process's heap is unchanged
    // and p is still live for the real free below.
    EXPECT_DEATH(korvel_program_free(&local), "free\\(.*\\): not a block the console heap has handed out");
    EXPECT_DEATH(korvel_program_free(static_cast<char *>(p) + 8), "not a block");
    korvel_program_free(p);
    EXPECT_DEATH(korvel_program_free(p), "not had back") << "a second free";
}

// With the address sanitizer, program code that writes past its block, into a header or
// into a block it gave back is stopped where it does it.
TEST_F(Heap, InTheSanitizerBuildsAWriteOutsideALiveBlockIsStopped)
{
#if !defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "only the sanitizer builds watch main memory";
#else
    // The volatile pointers keep the compiler from dropping stores that nothing reads.
    auto *block = static_cast<volatile unsigned char *>(korvel_program_malloc(100));
    auto *freed = static_cast<volatile unsigned char *>(korvel_program_malloc(64));
    korvel_program_free(const_cast<unsigned char *>(freed));
    block[0] = 1;
    block[99] = 1;  // its own bytes are the program's
    // The request of 100 is rounded up to 104, yet byte 100 is already out of bounds: the limit is
    // the size asked for.
    EXPECT_DEATH(block[100] = 1, "use-after-poison");
    EXPECT_DEATH(block[-1] = 1, "use-after-poison");
    EXPECT_DEATH(freed[0] = 1, "use-after-poison");
    // Offset 200 lies beyond both blocks, as the second one ends 176 bytes after the start of the
    // first.
    EXPECT_DEATH(block[sim::MainMemory::kUncachedOffset + 200] = 1, "use-after-poison") << "through the alias too";
#endif
}

TEST_F(Heap, AForkedProcessWritesItsOwnMainMemory)
{
    auto *block = bytes(korvel_program_malloc(64));
    std::memset(block, 1, 64);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The child sees what was there, writes through both views, and leaves.
        volatile unsigned char *cached = block;
        volatile unsigned char *uncached = block + sim::MainMemory::kUncachedOffset;
        // Must be read before the child overwrites the block with 2.
        const bool sawParent = cached[0] == 1;
        std::memset(block, 2, 64);
        uncached[1] = 3;
        // Results leave the child as an exit code, because a failed check there would not reach
        // the parent's test. Leaving by _exit also skips the test runner's own shutdown.
        _exit(!sawParent ? 1 : cached[1] != 3 ? 2 : 0);
    }
    int status = 0;
    // The parent must wait before it looks at the block, or the child might not have written yet.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_NE(WEXITSTATUS(status), 1) << "the child has a copy of what was there";
    EXPECT_NE(WEXITSTATUS(status), 2) << "one memory behind both views in the child";
    EXPECT_EQ(std::vector<unsigned char>(block, block + 64), std::vector<unsigned char>(64, 1))
        << "the child's writes stayed in the child";
}

} // namespace
