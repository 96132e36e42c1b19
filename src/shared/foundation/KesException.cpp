#include "shared/foundation/KesException.h"

#include <utility>

namespace kes {

KesException::KesException(std::u16string message, std::int32_t code) : m_message(std::move(message)), m_code(code) {}

KesException::~KesException() = default;

const char* KesException::what() const noexcept { return "Kes exception"; }

}  // namespace kes
