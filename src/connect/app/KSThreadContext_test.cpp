// The client's connection records: shared between the connection list and its thread.
#include "connect/app/KSThreadContext.h"
#include "shared/foundation/KSList.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

TEST(ThreadContext, NewContextIsActiveAndDiesWithItsLastReference) {
    // The list holds references; the record dies with the last one.
    auto context = std::make_shared<CKSThreadContext>();
    EXPECT_EQ(context->m_state, CKSThreadContext::STATE_PROCESSING);
    EXPECT_TRUE(context->IsActive());
    std::weak_ptr<CKSThreadContext> watch = context;
    {
        CKSList<std::shared_ptr<CKSThreadContext>> contexts;
        contexts.AddTail(context);
        context.reset();
        EXPECT_FALSE(watch.expired());
        contexts.RemoveAt(contexts.GetHeadPosition());
    }
    EXPECT_TRUE(watch.expired());
}

}  // namespace
