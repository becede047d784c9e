#pragma once
// The IO board's information block, served as it came; empty before the first one.

#include "InfoBlock.h"
#include "utils.h"

#include "zel/valdrimo/api2/Robot.h"

class MyControllerInfo : public zel::valdrimo::api2::ControllerInfo,
                         public Singleton<MyControllerInfo> {
public:
    ~MyControllerInfo() override;
    QByteArray data() const { return m_block.get(); }

protected:
    void controllerinfoEvent(const char* data, unsigned int size) override;

private:
    InfoBlock m_block;
};
