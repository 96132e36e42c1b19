// The machine's own USB devices: ids and codes from libusb, texts from /sys/bus/usb/devices.
#pragma once
#include "standins/usbredirector/Override.h"

#include <vector>

struct libusb_context;

namespace usbrdr {

// Every device the context lists, as the redirector presents it: first text the product
// string, second the manufacturer, instance "USB\VID_xxxx&PID_xxxx\<serial or port path>".
// A device of class 0 takes its first interface's codes.
std::vector<FakeDevice> ScanLocalDevices(libusb_context* context);

}  // namespace usbrdr
