#pragma once

#include "zel/valdrimo3/serialio/TagException.h"

namespace zel::valdrimo3::mculink {
using TagException = serialio::TagException;
}
