#include "zel/valdrimo/daemons/DeviceOptions.h"

namespace zel::valdrimo::daemons {

bool takeDeviceOption(const QString& arg, DeviceOptions& options) {
    const QLatin1String device("-device=");
    const QLatin1String server("-server=");
    if (arg == QLatin1String("-v")) {
        options.verbosity = 1;
    } else if (arg == QLatin1String("-vv")) {
        options.verbosity = 2;
    } else if (arg == QLatin1String("-daemon")) {
        options.daemon = true;
    } else if (arg.startsWith(device)) {
        options.device = arg.mid(device.size());
    } else if (arg.startsWith(server)) {
        options.server = arg.mid(server.size());
    } else {
        return false;
    }
    return true;
}

} // namespace zel::valdrimo::daemons
