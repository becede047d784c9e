// Calls the bus client's typed publisher that a PubCall names.
#pragma once

#include "Publish.h"

#include "zel/valdrimo/rpc/Client.h"

namespace busprobe {

// Calls the publisher slot of `bus` named in `call`, with the call's values in the slot's own
// parameter types. Returns whether the value was sent. A publisher that does not exist or takes
// other types is not called: false, with `error` saying why.
bool invokePublisher(zel::valdrimo::rpc::Client& bus, const PubCall& call, QString* error);

} // namespace busprobe
