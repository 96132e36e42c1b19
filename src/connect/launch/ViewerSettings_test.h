// Test fixture of the viewer tests: the client's settings that the viewers read, made afresh for
// each test and handed to them for its length, over a root of its own (TempRoot) or a window
// system (HeadlessWindows, ScreenWindows).
#pragma once
#include "connect/launch/KSViewerSettings.h"
#include "shared/foundation/KSConnectConfig.h"
#include "support/FakeViewer.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace kes::test {

template <class Base>
class ViewerSettingsTestOn : public Base {
protected:
    void SetUp() override {
        Base::SetUp();
        m_settings = std::make_unique<CKSConnectConfig>();
        KSSetViewerSettings(m_settings.get(), nullptr);
    }
    void TearDown() override {
        KSSetViewerSettings(nullptr, nullptr);
        m_settings.reset();
        Base::TearDown();
    }
    // A copy of the recording fake viewer at the path (Windows form).
    std::unique_ptr<FakeViewer> Fake(const std::u16string& path) {
        auto fake = std::make_unique<FakeViewer>(path);
        EXPECT_TRUE(fake->Installed());
        return fake;
    }

    std::unique_ptr<CKSConnectConfig> m_settings;
};

// A class of its own, so that fixtures over it can name it as their base.
class ViewerSettingsTest : public ViewerSettingsTestOn<TempRoot> {};

}  // namespace kes::test
