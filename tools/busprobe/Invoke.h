// Publishes what a PubCall names through the bus client's topic table and its publisher of
// QVariants.
#pragma once

#include "Publish.h"

#include "zel/valdrimo/rpc/Client.h"

namespace busprobe {

// Publishes the call's values on the topic of the publisher named in `call` (a family's publisher
// takes the channel first), in the topic's own argument types. Returns whether the value was
// sent. A publisher that does not exist or takes other types sends nothing: false, with `error`
// saying why.
bool invokePublisher(zel::valdrimo::rpc::Client& bus, const PubCall& call, QString* error);

} // namespace busprobe
