// `orvane ports`' text and JSON for ports this machine does not have (USB
// adapters), and the stable names found for a port.
#include "ports.hpp"
#include "serial_ports.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using orvane::serial_ports::PortList;
using orvane::serial_ports::SerialPort;
using orvane::serial_ports::UsbDevice;

// A port with every field filled in, which tests copy and then change. The USB strings are set by
// position: vendor id, product id, manufacturer, product, serial.
SerialPort adapter() {
    SerialPort p;
    p.device = "/dev/ttyUSB0";
    p.by_id = {"/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0"};
    p.by_path = {"/dev/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0"};
    p.driver = "ftdi_sio";
    p.usb = UsbDevice{"0403", "6001", "FTDI", "FT232R USB UART", "A50285BI"};
    return p;
}

// Has no USB details and no links, so it also covers the output for fields that were never set.
SerialPort console() {
    SerialPort p;
    p.device = "/dev/ttyS0";
    p.driver = "serial";
    p.console = true;
    return p;
}

TEST(PortsText, ShowsEachPortItsNamesAndWhichToGive) {
    const std::string text = orvane::cli::ports_text(PortList{{adapter(), console()}, ""});
    // Both descriptions start at column 16: the 12 characters of ttyUSB0's path get four spaces,
    // the 10 of ttyS0's get six. The by-id advice at the end depends on at least one port having
    // such a name; the next test covers lists without one.
    EXPECT_EQ(text, "/dev/ttyUSB0    USB 0403:6001 FTDI FT232R USB UART, serial A50285BI; driver ftdi_sio\n"
                    "    by-id    /dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0\n"
                    "    by-path  /dev/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0\n"
                    "/dev/ttyS0      the machine's console: not for a card; driver serial\n"
                    "\n"
                    "Give one of these to --port or ORVANE_PORT. Where there is a by-id name, give that: it stays "
                    "the same when the adapter is replugged or others are added, while ttyUSBn numbers go by the "
                    "order the adapters were found.\n");
}

TEST(PortsText, SaysWhatToCheckWhenThereIsNoPort) {
    struct Case {
        const char* what;
        std::vector<SerialPort> ports;
        const char* says;
    };
    // With no by_id the advice must stop after its first sentence. The newline at the end of the
    // expected fragment is what proves nothing follows on that line.
    SerialPort plain;
    plain.device = "/dev/ttyAMA0";
    const std::vector<Case> cases = {
        {"nothing at all", {}, "No serial ports found. Is the adapter plugged in?"},
        {"only the console", {console()}, "No serial ports besides the console. Is the adapter plugged in?"},
        {"a port without a stable name", {plain}, "Give one of these to --port or ORVANE_PORT.\n"},
    };
    for (const Case& c : cases) {
        const std::string text = orvane::cli::ports_text(PortList{c.ports, ""});
        EXPECT_NE(text.find(c.says), std::string::npos) << c.what << ":\n" << text;
        EXPECT_EQ(text.find("by-id name"), std::string::npos) << c.what;
    }
}

TEST(PortsText, EscapesWhatADeviceSaysOfItself) {
    SerialPort p = adapter();
    // The product string comes from the device itself, so it can hold any bytes, here a sequence
    // that clears a terminal.
    p.usb->product = "evil\x1b[2J";
    EXPECT_NE(orvane::cli::ports_text(PortList{{p}, ""}).find("FTDI evil\\x1B[2J, serial"), std::string::npos);
}

TEST(PortsJson, GivesEveryFieldAndNullForWhatIsNotKnown) {
    SerialPort bare = adapter();
    bare.usb->serial.clear();
    // The byte 0xff is never valid in UTF-8, and the JSON parser would reject it if it were passed
    // on raw. It has to come out as the replacement character U+FFFD, with the text around it
    // kept.
    bare.usb->manufacturer = "bad \xff byte";
    const auto json = nlohmann::json::parse(orvane::cli::ports_json(PortList{{bare, console()}, ""}));
    // An empty serial and a port without USB details become null, while missing links stay empty
    // arrays, so a reader can loop over them without a check. Both sides are parsed before they
    // are compared, so key order and spacing do not matter.
    const auto expected = nlohmann::json::parse(R"({"ports": [
        {"device": "/dev/ttyUSB0",
         "by_id": ["/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0"],
         "by_path": ["/dev/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0"],
         "driver": "ftdi_sio", "console": false,
         "usb": {"vendor_id": "0403", "product_id": "6001", "manufacturer": "bad \ufffd byte",
                 "product": "FT232R USB UART", "serial": null}},
        {"device": "/dev/ttyS0", "by_id": [], "by_path": [], "driver": "serial", "console": true, "usb": null}]})");
    EXPECT_EQ(json, expected);
}

// Symlinks in a folder of the test's own, as udev makes them under
// /dev/serial/by-id, leading to plain files that stand for devices.
TEST(StableName, IsTheOneNameThatLeadsToTheSameFile) {
    // The process id keeps test runs at the same time out of each other's folder. Removing it
    // first clears what an interrupted run with the same id may have left.
    const fs::path folder = fs::temp_directory_path() / ("orvane-by-id-" + std::to_string(::getpid()));
    fs::remove_all(folder);
    fs::create_directories(folder / "by-id");
    const std::string one = (folder / "ttyUSB0").string();
    const std::string two = (folder / "ttyUSB1").string();
    const std::string none = (folder / "ttyACM0").string();
    for (const std::string& device : {one, two, none}) {
        // Creates an empty file and closes it at the end of the statement. The files must exist,
        // since links are matched by the file they lead to.
        std::ofstream(device) << "";
    }
    const std::string by_id = (folder / "by-id").string();
    fs::create_symlink(one, folder / "by-id" / "usb-One-if00");
    fs::create_symlink(two, folder / "by-id" / "usb-Two-if00");
    fs::create_symlink(two, folder / "by-id" / "usb-Two-again-if00");
    // It lies among the good links, so a search of this folder has to get past it and still find
    // the others.
    fs::create_symlink(folder / "gone", folder / "by-id" / "usb-Gone-if00");  // dangling
    // Lies outside by-id, so it is never a candidate itself. It gives the first file a second
    // path, which can only be matched by following links, not by comparing text.
    fs::create_symlink(one, folder / "another-spelling");
    // Ports are character devices, which std::filesystem will not compare.
    fs::create_symlink("/dev/null", folder / "by-id" / "usb-Device-if00");

    // An empty advised name means there is nothing to suggest, whatever the reason.
    struct Case {
        std::string path;
        std::string folder;
        std::string advised;
    };
    // In the second row another-spelling leads to ttyUSB0, and usb-One-if00 is the one link in
    // by-id that leads there too, so it is advised. ttyUSB1 has two such links and neither is
    // preferred. A missing port or folder gives the empty answer as well, not an exception.
    const std::vector<Case> cases = {
        {one, by_id, by_id + "/usb-One-if00"},
        {(folder / "another-spelling").string(), by_id, by_id + "/usb-One-if00"},
        {"/dev/null", by_id, by_id + "/usb-Device-if00"},
        {two, by_id, ""},                            // two names: unclear which
        {none, by_id, ""},                           // no name
        {by_id + "/usb-One-if00", by_id, ""},        // already a stable name
        {"/dev/serial/by-path/pci-0-port0", by_id, ""},
        {(folder / "missing").string(), by_id, ""},  // no such port
        {one, (folder / "no-such-folder").string(), ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(orvane::serial_ports::stable_name(c.path, c.folder), c.advised) << c.path << " in " << c.folder;
    }
    // Where stable_name gives up, links_to returns every match. The result is sorted, since a
    // folder is listed in no fixed order: "usb-Two-again" comes before "usb-Two-if00" because 'a'
    // sorts before 'i', though it was created later.
    EXPECT_EQ(orvane::serial_ports::links_to(two, by_id),
              (std::vector<std::string>{by_id + "/usb-Two-again-if00", by_id + "/usb-Two-if00"}));
    // Failed EXPECTs do not leave the test, so the folder is removed even then.
    fs::remove_all(folder);
}

} // namespace
