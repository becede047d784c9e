#include "CruizCore.h"

#include "Client.h"

CruizCore::CruizCore(Client* client)
    : zel::cruizcore::Publisher(zel::cruizcore::R1071T, client, true) {}

CruizCore::~CruizCore() {
    // Join the receive thread while this object is whole.
    close();
}
