/*
 * Stores each chargers' information block as it arrives, for data() to return.
 */
#include "MyKalmenoCharger.h"

MyKalmenoCharger::~MyKalmenoCharger() = default;

void MyKalmenoCharger::kalmeno_charger_infoEvent(const char* data, unsigned int size) {
    m_block.store(data, size);
}
