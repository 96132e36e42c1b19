// Sending a message to every top-level window (HWND_BROADCAST with the sends of Message.h).
#pragma once
#include "platform/ui/window/Message.h"
