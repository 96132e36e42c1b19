/*
 * Checks the exception classes from a catcher's side: the class thrown, the message text and its
 * cutting, and who frees the object. The first test runs one table of cases over the throw
 * functions, and the second looks at Delete on heap, shared and stack objects.
 */
#include "platform/mfc/app/Exception.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>

namespace {

using namespace mfc;

TEST(MfcException, TheThrowFunctionsThrowTheirKindWithItsMessage) {
    // One throw function with the runtime class and the text it must produce.
    struct Case {
        void (*toss)();
        CRuntimeClass* kind;
        const char16_t* message;
    };
    const Case cases[] = {
        {AfxThrowMemoryException, RUNTIME_CLASS(CMemoryException), u"Out of memory."},
        {AfxThrowNotSupportedException, RUNTIME_CLASS(CNotSupportedException), u"An unsupported operation was attempted."},
        {AfxThrowInvalidArgException, RUNTIME_CLASS(CInvalidArgException), u"Encountered an improper argument."},
        {AfxThrowResourceException, RUNTIME_CLASS(CResourceException), u"A required resource was unavailable."},
        {AfxThrowUserException, RUNTIME_CLASS(CUserException), u"An unknown error has occurred."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.kind->m_lpszClassName));
        try {
            c.toss();
            // Reached only if the function returns, which would otherwise let the case pass with
            // nothing checked.
            ADD_FAILURE() << "nothing thrown";
        } catch (CException* e) {
            EXPECT_TRUE(e->IsKindOf(c.kind));
            EXPECT_TRUE(e->IsKindOf(RUNTIME_CLASS(CSimpleException)));
            char16_t text[100];
            // Starts at a value other than 0, so the check below proves that the call wrote to it.
            win::UINT help = 77;
            EXPECT_TRUE(e->GetErrorMessage(text, 100, &help));
            EXPECT_EQ(std::u16string(text), c.message);
            EXPECT_EQ(help, 0u);
            // A short buffer gets what fits, terminated.
            EXPECT_TRUE(e->GetErrorMessage(text, 4));
            // Four places hold three characters and the terminator, "Out" for the first case.
            EXPECT_EQ(std::u16string(text), std::u16string(c.message).substr(0, 3));
            // With no room even for a terminator, the call reports FALSE.
            EXPECT_FALSE(e->GetErrorMessage(text, 0));
            e->Delete();   // frees the user exception, leaves the shared ones
        }
    }
}

TEST(MfcException, DeleteFreesOnlyWhatWasMadeToBeFreed) {
    // Made with new: Delete frees it (the leak check of the sanitizer build sees it otherwise).
    CException* made = new CNotSupportedException;
    EXPECT_TRUE(made->m_bAutoDelete);
    made->Delete();
    // A shared one stays usable by every thread after any number of Deletes.
    std::thread([] {
        // The same static object is thrown in each round, so a Delete that freed it would spoil
        // the next one.
        for (int i = 0; i < 3; ++i) {
            try {
                AfxThrowInvalidArgException();
            } catch (CException* e) {
                EXPECT_FALSE(e->m_bAutoDelete);
                e->Delete();
            }
        }
    }).join();
    // Built with auto-delete off because Delete must not free an object on the stack; it still
    // gives its message afterwards.
    CNotSupportedException onStack(win::FALSE);
    onStack.Delete();
    char16_t text[8] = u"xx";
    EXPECT_TRUE(onStack.GetErrorMessage(text, 8));
}

}  // namespace
