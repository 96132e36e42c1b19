/*
 * Turns a structured exception into a thrown SEexception, described from the code and pointers
 * before the throw.
 */
#include "agent/core/seh/SETranslator.h"

#include "agent/core/seh/SEexception.h"

namespace {

void TranslateStructuredException(unsigned int code, win::EXCEPTION_POINTERS* pointers) {
    throw SEexception(SEexception::Describe(pointers, true, code));
}

}  // namespace

win::_se_translator_function InstallSETranslator() { return win::_set_se_translator(&TranslateStructuredException); }
