/*
 * Stores each IO board information block as it arrives, for data() to return.
 */
#include "MyControllerInfo.h"

MyControllerInfo::~MyControllerInfo() = default;

void MyControllerInfo::controllerinfoEvent(const char* data, unsigned int size) {
    m_block.store(data, size);
}
