#include "platform/mfc/app/AfxState.h"
#include "platform/mfc/app/Object.h"
#include "platform/rt/Module.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

namespace {

using mfc::CObject;

class CShape : public mfc::CObject {
    DECLARE_DYNAMIC(CShape)
};
IMPLEMENT_DYNAMIC(CShape, CObject)

class CCircle : public CShape {
    DECLARE_DYNCREATE(CCircle)
public:
    int radius = 7;
};
IMPLEMENT_DYNCREATE(CCircle, CShape)

class CSquare : public CShape {
    DECLARE_DYNCREATE(CSquare)
};
IMPLEMENT_DYNCREATE(CSquare, CShape)

using RuntimeClasses = kes::test::TempRoot;

TEST_F(RuntimeClasses, NameSizeAndBaseComeFromTheDeclaration) {
    CCircle circle;
    const CShape& asShape = circle;
    const mfc::CObject& asObject = circle;
    EXPECT_STREQ(asObject.GetRuntimeClass()->m_lpszClassName, "CCircle");
    EXPECT_STREQ(asShape.GetRuntimeClass()->m_lpszClassName, "CCircle");
    EXPECT_EQ(RUNTIME_CLASS(CCircle)->m_nObjectSize, static_cast<int>(sizeof(CCircle)));
    EXPECT_EQ(RUNTIME_CLASS(CCircle)->m_pBaseClass, RUNTIME_CLASS(CShape));
    EXPECT_EQ(RUNTIME_CLASS(CShape)->m_pBaseClass, RUNTIME_CLASS(CObject));
    EXPECT_STREQ(RUNTIME_CLASS(CObject)->m_lpszClassName, "CObject");
}

TEST_F(RuntimeClasses, IsKindOfFollowsTheBasesOnly) {
    CCircle circle;
    struct Case {
        const mfc::CRuntimeClass* asked;
        win::BOOL expected;
    } cases[] = {
        {RUNTIME_CLASS(CCircle), win::TRUE},
        {RUNTIME_CLASS(CShape), win::TRUE},
        {RUNTIME_CLASS(CObject), win::TRUE},
        {RUNTIME_CLASS(CSquare), win::FALSE},
        {nullptr, win::FALSE},
    };
    for (const Case& c : cases) EXPECT_EQ(circle.IsKindOf(c.asked), c.expected);
}

TEST_F(RuntimeClasses, OnlyDynamicCreationClassesCreateObjects) {
    std::unique_ptr<mfc::CObject> made(RUNTIME_CLASS(CCircle)->CreateObject());
    ASSERT_NE(made, nullptr);
    EXPECT_TRUE(made->IsKindOf(RUNTIME_CLASS(CCircle)));
    EXPECT_EQ(static_cast<CCircle*>(made.get())->radius, 7);
    EXPECT_EQ(RUNTIME_CLASS(CShape)->CreateObject(), nullptr);
    EXPECT_EQ(RUNTIME_CLASS(CObject)->CreateObject(), nullptr);
}

using AfxModuleState = kes::test::TempRoot;

TEST_F(AfxModuleState, ResourcesComeFromTheInstanceUntilAResourceModuleIsSet) {
    win::HINSTANCE program = win::GetModuleHandleW(nullptr);
    EXPECT_EQ(mfc::AfxGetApp(), nullptr);
    EXPECT_EQ(mfc::AfxGetInstanceHandle(), program);
    EXPECT_EQ(mfc::AfxGetResourceHandle(), program);

    auto language = reinterpret_cast<win::HINSTANCE>(0x7100000);
    mfc::AfxSetResourceHandle(language);
    EXPECT_EQ(mfc::AfxGetResourceHandle(), language);
    EXPECT_EQ(mfc::AfxGetInstanceHandle(), program);
    mfc::AfxSetResourceHandle(nullptr);
    EXPECT_EQ(mfc::AfxGetResourceHandle(), program);
}

}  // namespace
