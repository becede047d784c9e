// Reply tags when memory runs out: the allocation of the tag or of its shared pointer's control
// block fails. The reply is lost with std::bad_alloc, and nothing is left behind: no tag, no
// block, no pointer to uninitialised memory (the sanitizer build checks the heap).
#include "zel/valdrimo3/mculink/Decoder.h"
#include "zel/valdrimo3/serialio/Tag.h"
#include "zel/valdrimo3/serialio/utils.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

namespace {
// Blocks of operator new not yet deleted, and the countdown to the one made to fail.
long liveBlocks = 0;
int failIn = 0;
} // namespace

// The program's operator new (the tags and the shared pointers' blocks come from it): counted,
// and the failIn-th one from arming fails. The tests run on one thread.
void* operator new(std::size_t size) {
    if (failIn > 0 && --failIn == 0)
        throw std::bad_alloc();
    void* p = std::malloc(size ? size : 1);
    if (!p)
        throw std::bad_alloc();
    ++liveBlocks;
    return p;
}
void operator delete(void* p) noexcept {
    if (p) {
        --liveBlocks;
        std::free(p);
    }
}
void operator delete(void* p, std::size_t) noexcept {
    operator delete(p);
}

namespace {
using zel::valdrimo3::serialio::makeTag;
using zel::valdrimo3::serialio::Tag;

// A tag that counts its instances.
struct Probe : Tag {
    static inline int alive = 0;
    explicit Probe(int id) : Tag(id) { ++alive; }
    ~Probe() override { --alive; }
};

TEST(MakeTag, AFailedAllocationLeavesNeitherTagNorBlock) {
    struct Case {
        const char* name;
        int failing; // the operator new that fails, counted from the call
        bool made;
    };
    const Case cases[] = {
        {"the tag", 1, false},
        {"the pointer's control block, after the tag was made", 2, false},
        {"none", 3, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const long before = liveBlocks;
        {
            QSharedPointer<Probe> tag;
            failIn = c.failing;
            try {
                tag = makeTag<Probe>(7);
            } catch (const std::bad_alloc&) {
            }
            failIn = 0;
            EXPECT_EQ(!tag.isNull(), c.made);
            EXPECT_EQ(Probe::alive, c.made ? 1 : 0);
            if (tag) {
                EXPECT_EQ(tag->id, 7);
                QSharedPointer<Tag> shared = tag; // the block counts the owners
                tag.reset();
                EXPECT_EQ(Probe::alive, 1);
                EXPECT_EQ(shared->id, 7);
            }
        }
        EXPECT_EQ(Probe::alive, 0);
        EXPECT_EQ(liveBlocks, before);
    }
}

// Every reply the board's decoder knows, with each of its allocations failing in turn: the reply
// is either whole or lost with std::bad_alloc, and once let go nothing of it stays.
TEST(MakeTag, EveryReplyDecodesWholeOrNotAtAllWhenMemoryRunsOut) {
    namespace serialio = zel::valdrimo3::serialio;
    zel::valdrimo3::mculink::Decoder decoder;
    int replies = 0;
    for (int id = 0; id < 256; ++id) {
        const serialio::ReplyShape* shape = decoder.shape(id);
        if (!shape)
            continue;
        SCOPED_TRACE(shape->name);
        ++replies;
        const QByteArray payload(shape->rule.min, '\1');
        bool decoded = false;
        int failures = 0;
        for (int failing = 1; !decoded && failing < 20; ++failing) {
            const long before = liveBlocks;
            {
                QList<QSharedPointer<Tag>> tags;
                failIn = failing;
                try {
                    tags = serialio::decodeReply(decoder, id, payload.constData(), payload.size());
                    decoded = true;
                } catch (const std::bad_alloc&) {
                    ++failures;
                }
                // The countdown still running: the decoder made fewer allocations than failing.
                decoded = decoded && failIn > 0;
                failIn = 0;
                if (!tags.isEmpty()) {
                    ASSERT_EQ(tags.size(), 1);
                    ASSERT_TRUE(tags.first());
                    EXPECT_EQ(tags.first()->id, id);
                }
            }
            EXPECT_EQ(liveBlocks, before) << "with allocation " << failing << " failing";
        }
        EXPECT_TRUE(decoded);
        EXPECT_GE(failures, 2) << "the tag and its pointer's block";
    }
    EXPECT_GT(replies, 10);
}

} // namespace
