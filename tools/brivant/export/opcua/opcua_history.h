// History access from the journal: a raw read of a channel's Count or
// Status, bounded per call, the rest through a continuation point. The
// point is the journal row the call stopped after, so the server keeps
// nothing for a client that never comes back for the rest, and one that
// is changed on the way only reads from elsewhere in the journal.
#pragma once

#include <open62541/types.h>
#include <open62541/types_generated.h>

#include <cstddef>
#include <string>

#include "export/opcua/opcua_model.h"

namespace brivant::tool::opcua {

struct HistoryRead {
    const UA_ReadRawModifiedDetails* details;
    const UA_ByteString* continuationPoint; // empty: from the start
    std::size_t most;                       // values at most in this call
    UA_TimestampsToReturn timestamps;
};

// Fills `data` with what the journal at `journal` holds of `variable`, and
// `next` with the point to go on from (left empty at the end). Returns the
// status of the node's result.
UA_StatusCode readJournal(const std::string& journal, const ModelVariable& variable, const HistoryRead& read,
                          UA_HistoryData& data, UA_ByteString& next);

} // namespace brivant::tool::opcua
