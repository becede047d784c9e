#pragma once

#include "platform/cruizcore/Publisher.h"

class Client;

// The gyroscope of spotlink: an R1071T whose receive thread, when it ends, is found by a
// one-second watchdog and reopened; a failed reopen ends the event loop.
class CruizCore : public zel::cruizcore::Publisher {
    Q_OBJECT
public:
    explicit CruizCore(Client* client);
    ~CruizCore() override;
};
