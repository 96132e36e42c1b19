// Test fixture: every test runs in a platform root of its own.
#pragma once
#include <gtest/gtest.h>
#include <string>

namespace kes::test {

// Makes a fresh root in a temporary folder, points KESTROVA_ROOT at it for the test and
// the processes it starts, and removes it afterwards.
class TempRoot : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    const std::string& RootPath() const { return m_root; }

private:
    std::string m_root;
    std::string m_previous;
    bool m_hadPrevious = false;
};

// The same as a scope object, for tests and benchmarks that are not fixtures.
class ScopedTempRoot {
public:
    ScopedTempRoot();
    ~ScopedTempRoot();
    ScopedTempRoot(const ScopedTempRoot&) = delete;
    ScopedTempRoot& operator=(const ScopedTempRoot&) = delete;
    const std::string& Path() const { return m_root; }

private:
    std::string m_root;
    std::string m_previous;
    bool m_hadPrevious = false;
};

}  // namespace kes::test
