#pragma once
// The chargers' information block, served as it came; empty before the first one.

#include "InfoBlock.h"
#include "utils.h"

#include "zel/valdrimo/api2/Robot.h"

class MyKalmenoCharger : public zel::valdrimo::api2::KalmenoCharger,
                         public Singleton<MyKalmenoCharger> {
public:
    ~MyKalmenoCharger() override;
    QByteArray data() const { return m_block.get(); }

protected:
    void kalmeno_charger_infoEvent(const char* data, unsigned int size) override;

private:
    InfoBlock m_block;
};
