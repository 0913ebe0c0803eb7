#include "export/opcua/opcua_model.h"

namespace brivant::tool::opcua {

std::string unitNodeId(std::int16_t unit) {
    return "unit-" + std::to_string(unit);
}

std::string channelNodeId(std::int16_t unit, int channel) {
    return unitNodeId(unit) + "/channel-" + std::to_string(channel);
}

std::vector<ModelVariable> unitVariables(std::int16_t unit) {
    std::vector<ModelVariable> out;
    ModelVariable answering;
    answering.nodeId = unitNodeId(unit) + "/Answering";
    answering.name = "Answering";
    answering.unit = unit;
    answering.stands = Stands::Answering;
    answering.type = ValueType::Boolean;
    out.push_back(answering);
    for (int channel = 0; channel <= kMaxChannel; ++channel) {
        const std::string base = channelNodeId(unit, channel) + "/";
        auto add = [&](std::string name, Stands stands, ValueType type) -> ModelVariable& {
            ModelVariable v;
            v.nodeId = base + name;
            v.name = std::move(name);
            v.unit = unit;
            v.channel = channel;
            v.stands = stands;
            v.type = type;
            out.push_back(v);
            return out.back();
        };
        add("Count", Stands::Count, ValueType::UInt32);
        add("Status", Stands::Status, ValueType::Byte);
        for (const ChannelSetting& setting : channelTable()) {
            for (std::size_t i = 0; i < setting.count; ++i) {
                std::string name = setting.key;
                if (setting.count > 1) {
                    name += std::string("_") + setting.fields[i];
                }
                const ValueType type = setting.kind == SettingKind::Switch  ? ValueType::Boolean
                                       : setting.kind == SettingKind::Words ? ValueType::UInt32
                                                                            : ValueType::Byte;
                ModelVariable& v = add(name, Stands::Setting, type);
                v.setting = &setting;
                v.index = i;
                v.high = setting.kind == SettingKind::Words    ? 0xffffffffu
                         : setting.kind == SettingKind::Switch ? 1u
                                                               : static_cast<std::uint32_t>(setting.high);
            }
        }
    }
    return out;
}

std::optional<std::uint32_t> settingValue(const ModelVariable& variable, std::uint64_t value) {
    if (value > variable.high) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

} // namespace brivant::tool::opcua
