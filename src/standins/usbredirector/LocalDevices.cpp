/*
 * Lists the machine's USB devices by joining two sources: libusb gives the ids and class codes,
 * sysfs the texts. ScanLocalDevices walks libusb's list, and PortPath turns each device's bus and
 * port numbers into the sysfs folder name that SysfsText reads from. The same port path stands in
 * for a missing serial number, so a device still gets an instance text.
 */
#include "standins/usbredirector/LocalDevices.h"

#include <cstdio>
#include <fstream>
#include <libusb.h>

namespace usbrdr {
namespace {

std::string SysfsText(const std::string& device, const char* attribute) {
    std::ifstream in("/sys/bus/usb/devices/" + device + "/" + attribute);
    std::string text;
    // A missing attribute leaves the stream failed and the text empty, so callers see "" rather
    // than an error.
    std::getline(in, text);
    return text;
}

// The device's name under /sys/bus/usb/devices: "usb<bus>" for a root hub, else
// "<bus>-<port>.<port>...".
std::string PortPath(libusb_device* device) {
    std::uint8_t ports[8];
    const int n = libusb_get_port_numbers(device, ports, sizeof ports);
    const int bus = libusb_get_bus_number(device);
    // A root hub has no port numbers, and a negative n is a libusb error; both end here. Otherwise
    // bus 1 with ports 2 and 4 gives "1-2.4".
    if (n <= 0) return "usb" + std::to_string(bus);
    std::string path = std::to_string(bus) + "-";
    for (int i = 0; i < n; ++i) path += (i ? "." : "") + std::to_string(ports[i]);
    return path;
}

}  // namespace

std::vector<FakeDevice> ScanLocalDevices(libusb_context* context) {
    std::vector<FakeDevice> devices;
    if (!context) return devices;
    libusb_device** list = nullptr;
    // A negative count is an error: the loop does not run, and list stays null.
    const ssize_t count = libusb_get_device_list(context, &list);
    for (ssize_t i = 0; i < count; ++i) {
        libusb_device_descriptor d{};
        if (libusb_get_device_descriptor(list[i], &d) != 0) continue;
        FakeDevice device;
        device.vendorId = d.idVendor;
        device.productId = d.idProduct;
        device.classCode = d.bDeviceClass;
        device.subclassCode = d.bDeviceSubClass;
        device.protocolCode = d.bDeviceProtocol;
        libusb_config_descriptor* config = nullptr;
        if (d.bDeviceClass == 0 && libusb_get_config_descriptor(list[i], 0, &config) == 0) {
            // Composite devices describe themselves per interface: keyboards read as keyboards.
            if (config->bNumInterfaces > 0 && config->interface[0].num_altsetting > 0) {
                const libusb_interface_descriptor& first = config->interface[0].altsetting[0];
                device.classCode = first.bInterfaceClass;
                device.subclassCode = first.bInterfaceSubClass;
                device.protocolCode = first.bInterfaceProtocol;
            }
            libusb_free_config_descriptor(config);
        }
        const std::string port = PortPath(list[i]);
        device.firstText = SysfsText(port, "product");
        device.secondText = SysfsText(port, "manufacturer");
        const std::string serial = SysfsText(port, "serial");
        char head[32];
        std::snprintf(head, sizeof head, "USB\\VID_%04X&PID_%04X\\", d.idVendor, d.idProduct);
        // With serial 4C53 the instance ends in "\4C53", without one in a port path such as
        // "\1-2.4".
        device.instance = head + (serial.empty() ? port : serial);
        devices.push_back(device);
    }
    if (list) libusb_free_device_list(list, 1);
    return devices;
}

}  // namespace usbrdr
