// The station as OPC UA nodes, in the station's own namespace:
//   Objects/Station                          folder
//     unit-N                                 one object a unit
//       Answering                            Boolean
//       Identification/Manufacturer, Model, SerialNumber, SoftwareRevision
//       channel-C                            one object a channel
//         Count (UInt32), Status (Byte)      the latest sample, its own time
//         run (Boolean), multiplier (Byte), input_inversion_s1 (Byte), ...
//                                            every setting's value, writable,
//                                            with its EURange
// String NodeIds spell the path ("unit-3/channel-0/Count"), so they hold
// across restarts, replugs and other units. No stack types here: the
// server (opcua_server.cpp) makes the nodes this lists.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "station/channel_table.h"

namespace brivant::tool::opcua {

constexpr const char* kNamespaceUri = "urn:brivant:station";

std::string unitNodeId(std::int16_t unit);                  // "unit-3"
std::string channelNodeId(std::int16_t unit, int channel);  // "unit-3/channel-0"

enum class Stands { Answering, Count, Status, Setting };
enum class ValueType { Boolean, Byte, UInt32 };

struct ModelVariable {
    std::string nodeId;     // "unit-3/channel-0/input_inversion_s2"
    std::string name;       // its browse name: "input_inversion_s2"
    std::int16_t unit = 0;
    int channel = -1;       // -1: the unit's own
    Stands stands = Stands::Count;
    ValueType type = ValueType::UInt32;
    const ChannelSetting* setting = nullptr;
    std::size_t index = 0;  // which of the setting's values
    std::uint32_t high = 0; // a setting's bound (words: every 32-bit value)
};

// A unit's live variables, the unit's own first, then each channel's in the
// channel table's order.
std::vector<ModelVariable> unitVariables(std::int16_t unit);

// What a write of `value` (as its variable's type) to a setting comes to:
// the value, or nullopt when it is out of the setting's range.
std::optional<std::uint32_t> settingValue(const ModelVariable& variable, std::uint64_t value);

} // namespace brivant::tool::opcua
