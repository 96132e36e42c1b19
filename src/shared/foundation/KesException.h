// The exception of the whole-file helpers: a wide message and a code.
#pragma once
#include <cstdint>
#include <exception>
#include <string>

namespace kes {

class KesException : public std::exception {
public:
    KesException(std::u16string message, std::int32_t code);
    ~KesException() override;
    // Always "Kes exception"; the text is in GetMessage.
    const char* what() const noexcept override;
    const std::u16string& GetMessage() const { return m_message; }
    std::int32_t GetCode() const { return m_code; }

private:
    std::u16string m_message;
    std::int32_t m_code;
};

}  // namespace kes
