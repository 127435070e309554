// Writes the seeds of MobileCommandFuzz: a password flag byte, then frames of the companion
// commands as a companion sends them, written with our property-list writer.
//   lg_mobile_command_seeds <corpus folder>  ->  <folder>/MobileCommandFuzz/<seed>
#include "platform/plist/PropertyList.h"

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

using PropertyList::Dictionary;
using PropertyList::Value;

// Builds one frame: a four-byte length, lowest byte first, then the command as a binary property
// list. The length counts the list alone, not its own four bytes, so a list of 300 bytes starts
// with 2C 01 00 00.
std::vector<uint8_t> Frame(const Dictionary& command)
{
    const std::optional<PropertyList::Data> body =
        PropertyList::WriteBinary(Value::DictionaryValue(std::make_shared<Dictionary>(command)));
    const uint32_t n = static_cast<uint32_t>(body->size());
    std::vector<uint8_t> frame = {uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24)};
    frame.insert(frame.end(), body->begin(), body->end());
    return frame;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        return 1;
    const std::filesystem::path folder = std::filesystem::path(argv[1]) / "MobileCommandFuzz";
    std::filesystem::create_directories(folder);
    // A command's place in this list sets its seed's file name and password flag, so inserting one
    // in the middle changes both for those after it.
    const std::vector<Dictionary> commands = {
        {{"Command", Value::Integer(13)}, {"Name", Value::String("Tab")}, {"Version", Value::String("2.0.2")},
         {"PW", Value::String("secret")}, {"Longitude", Value::Real(151.2)}, {"Latitude", Value::Real(-33.8)}},
        {{"Command", Value::Integer(7)}, {"Aperture", Value::Integer(96)}, {"ISO", Value::Integer(60)},
         {"EV", Value::Integer(-6)}, {"FocusMode", Value::Integer(6)}, {"MirrorUp", Value::Boolean(true)}},
        {{"Command", Value::Integer(16)}, {"Latitude", Value::Real(-33.8568)}, {"Longitude", Value::Real(151.2153)},
         {"Altitude", Value::Real(58)}},
        {{"Command", Value::Integer(0)}, {"Type", Value::Integer(3)}},
        {{"Command", Value::Integer(17)}, {"Width", Value::Real(1024)}, {"Height", Value::Real(1200)}},
        {{"Command", Value::Integer(5)}, {"Type", Value::Integer(8)}, {"Path", Value::String("/a.3fr")},
         {"Rating", Value::Integer(3)}},
        {{"Command", Value::Integer(2)}, {"Path", Value::String("/")}},
        {{"Command", Value::Integer(12)}},
        {{"Command", Value::Integer(18)}},
        {{"Command", Value::Integer(14)}},
    };
    // The joined seed starts with the password passed, so its later commands do not depend on the
    // login in the first frame.
    std::vector<uint8_t> all = {1};
    for (size_t i = 0; i < commands.size(); ++i) {
        // Even places start without the password and odd ones with it: command0, the login, gets 0
        // and command1 gets 1.
        std::vector<uint8_t> one = {uint8_t(i & 1)};
        const std::vector<uint8_t> frame = Frame(commands[i]);
        one.insert(one.end(), frame.begin(), frame.end());
        // Only the frame is appended, since the flag byte is read once, at the start of an input.
        all.insert(all.end(), frame.begin(), frame.end());
        // The target takes its chunk size from the first byte of what is left, here the low byte
        // of the length. A list of 44 bytes gives 44 * 16 + 1 = 705, more than the 48 bytes of its
        // frame, so it arrives whole.
        std::ofstream(folder / ("command" + std::to_string(i)), std::ios::binary)
            .write(reinterpret_cast<const char*>(one.data()), static_cast<std::streamsize>(one.size()));
    }
    // Here one chunk can span several frames and end inside another, which the single seeds cannot
    // show.
    std::ofstream(folder / "all", std::ios::binary)
        .write(reinterpret_cast<const char*>(all.data()), static_cast<std::streamsize>(all.size()));
    return 0;
}
