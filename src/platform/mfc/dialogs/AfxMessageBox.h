// The framework's message boxes: titled with the application's name, through the application
// object's DoMessageBox when there is one.
#pragma once
#include "platform/mfc/app/RuntimeClass.h"

#include <string>

namespace mfc {

// nIDHelp: the help context of the box (0: none; (UINT)-1: the prompt id).
int AfxMessageBox(LPCWSTR lpszText, UINT nType = 0, UINT nIDHelp = 0);
// The prompt is a string of the resource module, or of the framework's own prompts.
int AfxMessageBox(UINT nIDPrompt, UINT nType = 0, UINT nIDHelp = static_cast<UINT>(-1));

namespace detail {
// A string of the resource module, else of the framework's own table; empty when neither has it.
std::u16string LoadFrameworkString(UINT id);
}  // namespace detail

}  // namespace mfc
