#include "export/opcua/opcua_history.h"

#include <vector>

#include "journal/history.h"
#include "util/tool_errors.h"

namespace brivant::tool::opcua {

namespace {

constexpr const char* kPointPrefix = "brivant-row:";
constexpr std::int16_t kRcOk = 0;

std::int64_t microsecondsOf(UA_DateTime time) {
    return (time - UA_DATETIME_UNIX_EPOCH) / UA_DATETIME_USEC;
}

UA_DateTime dateTimeOf(std::int64_t us) {
    return us * UA_DATETIME_USEC + UA_DATETIME_UNIX_EPOCH;
}

// The row a continuation point names; false for one that is not ours.
bool rowOf(const UA_ByteString& point, std::uint64_t& row) {
    const std::string text(reinterpret_cast<const char*>(point.data), point.length);
    const std::string prefix = kPointPrefix;
    if (text.size() <= prefix.size() || text.size() > prefix.size() + 20 || text.compare(0, prefix.size(), prefix) != 0 ||
        text.find_first_not_of("0123456789", prefix.size()) != std::string::npos) {
        return false;
    }
    row = std::stoull(text.substr(prefix.size()));
    return true;
}

} // namespace

UA_StatusCode readJournal(const std::string& journal, const ModelVariable& variable, const HistoryRead& read,
                          UA_HistoryData& data, UA_ByteString& next) {
    const UA_ReadRawModifiedDetails& details = *read.details;
    if (details.isReadModified) {
        return UA_STATUSCODE_BADHISTORYOPERATIONUNSUPPORTED;
    }
    if (details.startTime == 0 && details.endTime == 0) {
        return UA_STATUSCODE_BADHISTORYOPERATIONINVALID; // no range at all
    }
    if (details.endTime != 0 && details.startTime > details.endTime) {
        return UA_STATUSCODE_BADHISTORYOPERATIONUNSUPPORTED; // newest first: not kept that way
    }
    HistoryQuery query;
    query.units = {variable.unit};
    if (details.startTime != 0) {
        query.sinceUs = microsecondsOf(details.startTime);
    }
    if (details.endTime != 0) {
        query.untilUs = microsecondsOf(details.endTime);
    }
    if (read.continuationPoint != nullptr && read.continuationPoint->length > 0 &&
        !rowOf(*read.continuationPoint, query.afterId)) {
        return UA_STATUSCODE_BADCONTINUATIONPOINTINVALID;
    }
    std::size_t most = read.most;
    if (details.numValuesPerNode != 0) {
        most = std::min<std::size_t>(most, details.numValuesPerNode);
    }
    // One more than is handed: whether a point to go on from is needed.
    query.most = most + 1;
    std::vector<JournalRow> rows;
    try {
        historyRows(journal, query, [&](const JournalRow& row) {
            if (query.sinceUs && row.timeUs < *query.sinceUs) {
                return true;
            }
            if (query.untilUs && row.timeUs >= *query.untilUs) {
                return false;
            }
            rows.push_back(row);
            return rows.size() <= most;
        });
    } catch (const InputError&) {
        return UA_STATUSCODE_BADNODATA;
    }
    const bool more = rows.size() > most;
    if (more) {
        rows.resize(most);
    }
    if (rows.empty()) {
        return UA_STATUSCODE_GOODNODATA;
    }
    data.dataValues = static_cast<UA_DataValue*>(UA_Array_new(rows.size(), &UA_TYPES[UA_TYPES_DATAVALUE]));
    if (data.dataValues == nullptr) {
        return UA_STATUSCODE_BADOUTOFMEMORY;
    }
    data.dataValuesSize = rows.size();
    const auto channel = static_cast<std::size_t>(variable.channel);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        UA_DataValue& value = data.dataValues[i];
        const JournalRow& row = rows[i];
        if (read.timestamps != UA_TIMESTAMPSTORETURN_SERVER) {
            value.hasSourceTimestamp = true;
            value.sourceTimestamp = dateTimeOf(row.timeUs);
        }
        if (read.timestamps == UA_TIMESTAMPSTORETURN_SERVER || read.timestamps == UA_TIMESTAMPSTORETURN_BOTH) {
            value.hasServerTimestamp = true;
            value.serverTimestamp = dateTimeOf(row.timeUs);
        }
        if (row.result != kRcOk) {
            value.hasStatus = true;
            value.status = UA_STATUSCODE_BADNOTCONNECTED; // a read the unit did not answer
            continue;
        }
        UA_StatusCode set = UA_STATUSCODE_GOOD;
        if (variable.stands == Stands::Count) {
            const auto count = static_cast<UA_UInt32>(row.counts[channel]);
            set = UA_Variant_setScalarCopy(&value.value, &count, &UA_TYPES[UA_TYPES_UINT32]);
        } else {
            const UA_Byte status = row.status[channel];
            set = UA_Variant_setScalarCopy(&value.value, &status, &UA_TYPES[UA_TYPES_BYTE]);
        }
        if (set != UA_STATUSCODE_GOOD) {
            return set;
        }
        value.hasValue = true;
    }
    if (more) {
        const std::string point = kPointPrefix + std::to_string(rows.back().id);
        if (UA_ByteString_allocBuffer(&next, point.size()) != UA_STATUSCODE_GOOD) {
            return UA_STATUSCODE_BADOUTOFMEMORY;
        }
        std::copy(point.begin(), point.end(), next.data);
    }
    return UA_STATUSCODE_GOOD;
}

} // namespace brivant::tool::opcua
