// The record posted with the main dialog's show-a-message message (WM_USER+501): one heap
// CKSMessage carrying its placement name and display flags. Every sender posts this one layout
// and the handler frees it with delete.
#pragma once
#include "shared/broker/records/KSMessage.h"

using KSDISPLAYMESSAGE = CKSMessage;
using KSMESSAGEREQUEST = KSDISPLAYMESSAGE;
