// The structured-exception translator of the agent's threads: every thread or task entry calls
// InstallSETranslator first, so that a processor fault on it throws an SEexception.
#pragma once
#include "platform/rt/Exception.h"

// Installs the translator for the calling thread; returns the previous translator.
win::_se_translator_function InstallSETranslator();
